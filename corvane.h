/// @file
/// The corvane client library: include this one header.
#pragma once

#include "api_client.h"             // IWYU pragma: export
#include "configuration.h"          // IWYU pragma: export
#include "default_api.h"            // IWYU pragma: export
#include "pager.h"                  // IWYU pragma: export
#include "platform/context.h"       // IWYU pragma: export
#include "platform/error.h"         // IWYU pragma: export
#include "platform/http.h"          // IWYU pragma: export
#include "platform/io.h"            // IWYU pragma: export
#include "platform/json_encode.h"   // IWYU pragma: export
#include "platform/retry_client.h"  // IWYU pragma: export
#include "platform/utf8.h"          // IWYU pragma: export
#include "platform/value.h"         // IWYU pragma: export
