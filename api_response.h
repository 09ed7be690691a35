/// @file
/// The response envelope: what every operation returns beside its error. It
/// keeps the raw HTTP response and adds what the library learned from it: the
/// decoded JSON body on success, the error's message on an error status.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/export.h"
#include "platform/http.h"
#include "platform/value.h"

namespace corvanev1 {

/// The envelope an operation returns beside its error: the HTTP response,
/// and what the library made of it.
///
/// Threads: once returned, an envelope is read by any number of threads at
/// once (Values is a decoded tree, see Value); its Body is a stream, used by
/// one thread at a time.
struct CORVANE_EXPORT APIResponse {
  /// The HTTP response; its status, headers and body are also offered
  /// directly by the accessors below.
  std::shared_ptr<http::Response> Response;
  std::string Message;     ///< NewAPIResponseWithError: the error's message
  std::string Operation;   ///< not filled by the library
  std::string RequestURL;  ///< not filled by the library
  std::string Method;      ///< not filled by the library
  Bytes Payload;           ///< not filled by the library
  /// NewServerAPIResponse: the members of the JSON object in the body;
  /// absent when there is none (an error envelope, a null body). Read it
  /// with Values.Get("values").At(0).Get("name"): every step gives an absent
  /// value where there is nothing.
  MaybeMap Values;
  /// NewServerAPIResponse with `keepBodyText`: the JSON text of the body as
  /// the server wrote it (from its first byte to the end of the value
  /// decoded); empty otherwise. Not part of ToValue.
  std::string BodyText;

  /// The HTTP response's own fields. With no Response: 0, "", "", an empty
  /// header set and a null body.
  ///@{
  int StatusCode() const noexcept;
  const std::string& Status() const noexcept;
  const std::string& Proto() const noexcept;
  const http::HeaderSet& Header() const noexcept;
  ReadCloser* Body() const noexcept;
  ///@}
};

/// A new envelope holding `r` and the message of `err`, returned together
/// with `err` itself.
CORVANE_EXPORT Result<std::shared_ptr<APIResponse>> NewAPIResponseWithError(
    std::shared_ptr<http::Response> r, Error err);

/// A new envelope holding `r`, with Values decoded from r's body: exactly one
/// JSON value, which must be an object or null. A
/// decoding failure gives no envelope and the decoder's error. The body is
/// read but not closed. Decoding ends with ctx's error once ctx is done, and
/// with a "response too large" error once the body as read plus the values
/// decoded from it take more than `maxResponseSize` bytes (0: no limit).
/// With `keepBodyText` the envelope also keeps the body's JSON text in
/// BodyText, within the same limit; with `shallowValues` too, Values hold
/// only the object's members that are no array or object, the others absent
/// (see Configuration::ShallowValues).
CORVANE_EXPORT Result<std::shared_ptr<APIResponse>> NewServerAPIResponse(
    std::shared_ptr<http::Response> r, const Context& ctx = {}, std::size_t maxResponseSize = 0,
    bool keepBodyText = false, bool shallowValues = false);

/// The envelope as a record of type "corvanev1.APIResponse" with its seven
/// fields in order and their declared JSON names: Response "-" (a reference
/// to the http::Response, "*http.Response"), Message "message" (omit when
/// empty), Operation "operation" (omit when empty), RequestURL "url" (omit
/// when empty), Method "method" (omit when empty), Payload "-", Values (none
/// declared; a nil map when absent). Values is copied.
CORVANE_EXPORT Value ToValue(const APIResponse& response);

/// A reference to the envelope ("*corvanev1.APIResponse"): its default text
/// form is "&{0x<response address> <message> <operation> <url> <method>
/// [<payload>] map[<values>]}", and "<nil>" for a null envelope.
CORVANE_EXPORT Value ToValue(const std::shared_ptr<APIResponse>& response);

}  // namespace corvanev1
