// The operations of the REST API, reached as `client->DefaultApi->...`.
#pragma once

namespace corvanev1 {

class APIClient;

// What every operations handle holds: the client it belongs to.
struct service {
  APIClient* client = nullptr;
};

// The operations handle. It is the client's own `common` record, so it lives
// exactly as long as the client and costs no allocation.
class DefaultApiService : public service {};

}  // namespace corvanev1
