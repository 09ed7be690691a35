// The response envelope; see api_response.h.
#include "api_response.h"

#include <cstdint>
#include <utility>

#include "platform/detail/json.h"

namespace corvanev1 {

namespace {
// The accessors return references, so their fallback has to outlive the call; a static string
// does, where a temporary would dangle.
const std::string& emptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

int APIResponse::StatusCode() const noexcept { return Response ? Response->StatusCode : 0; }

// The reference points into the shared response, so it holds only as long as that response is
// alive and unchanged.
const std::string& APIResponse::Status() const noexcept {
  return Response ? Response->Status : emptyText();
}

const std::string& APIResponse::Proto() const noexcept {
  return Response ? Response->Proto : emptyText();
}

const http::HeaderSet& APIResponse::Header() const noexcept {
  static const http::HeaderSet empty;
  return Response ? Response->Header : empty;
}

// The pointer is borrowed: the response still owns the body. It is also null when there is a
// response without a body.
ReadCloser* APIResponse::Body() const noexcept { return Response ? Response->Body.get() : nullptr; }

Result<std::shared_ptr<APIResponse>> NewAPIResponseWithError(std::shared_ptr<http::Response> r,
                                                             Error err) {
  auto envelope = std::make_shared<APIResponse>();
  envelope->Response = std::move(r);
  // The message is copied before `err` is moved into the result. Unlike a usual failure, the
  // result carries both a value and an error, so callers can still inspect the response.
  envelope->Message = err.message();
  return {std::move(envelope), std::move(err)};
}

Result<std::shared_ptr<APIResponse>> NewServerAPIResponse(std::shared_ptr<http::Response> r,
                                                          const Context& ctx,
                                                          std::size_t maxResponseSize,
                                                          bool keepBodyText, bool shallowValues) {
  if (!r) return {nullptr, Error("no HTTP response to decode")};
  std::string text;
  // Room for the whole body at once when its length is known and allowed.
  if (keepBodyText && r->ContentLength > 0 &&
      static_cast<std::uint64_t>(r->ContentLength) <= maxResponseSize) {
    // A length of zero or below reserves nothing, and neither does one above the limit, so an
    // announced size alone cannot cause a huge allocation. With a limit of 0 the comparison fails
    // too, and the text simply grows as it is read.
    text.reserve(static_cast<std::size_t>(r->ContentLength));
  }
  // The options point at the local `text`, which must stay in place until decoding ends. Shallow
  // decoding takes effect only when the text is kept, since the skipped members could otherwise
  // not be recovered.
  const json::DecodeOptions options{ctx, maxResponseSize, keepBodyText ? &text : nullptr,
                                    keepBodyText && shallowValues};
  Result<std::optional<Map>> decoded;
  if (r->Body) {
    decoded = json::DecodeObject(*r->Body, options);
  } else {
    StringReader empty("");  // no body: decoding it meets the end of input
    decoded = json::DecodeObject(empty, options);
  }
  if (decoded.err) return {nullptr, std::move(decoded.err)};
  auto envelope = std::make_shared<APIResponse>();
  // The response is moved into the envelope only after decoding succeeded, as the decoder reads
  // from its body until then.
  envelope->Response = std::move(r);
  envelope->Values = std::move(decoded.value);
  envelope->BodyText = std::move(text);
  return {std::move(envelope), Error()};
}

Value ToValue(const APIResponse& response) {
  auto text = [](const std::string& s) { return Value(s); };
  Record record;
  record.typeName = "corvanev1.APIResponse";
  record.fields.reserve(7);
  // Only a reference is given, with no rendered content, so the text form shows an address and the
  // body stream is not read.
  record.fields.push_back(
      Field{"Response", Value::RefToObject(response.Response, "*http.Response"), "-", false});
  record.fields.push_back(Field{"Message", text(response.Message), "message", true});
  record.fields.push_back(Field{"Operation", text(response.Operation), "operation", true});
  record.fields.push_back(Field{"RequestURL", text(response.RequestURL), "url", true});
  record.fields.push_back(Field{"Method", text(response.Method), "method", true});
  // Empty bytes are turned into nil bytes, so an unfilled payload and an empty one look the same.
  record.fields.push_back(
      Field{"Payload", response.Payload.empty() ? Value::NilBytes() : Value(response.Payload), "-",
            false});
  record.fields.push_back(Field{
      "Values", response.Values ? Value::AnyMap(*response.Values) : Value::NilMap(), "", false});
  return Value(std::move(record));
}

Value ToValue(const std::shared_ptr<APIResponse>& response) {
  // The null reference keeps its type name, so a missing envelope can still be told from other
  // kinds of null.
  if (!response) return Value::RefToObject(nullptr, "*corvanev1.APIResponse");
  return Value::RefToObject(response, ToValue(*response), "*corvanev1.APIResponse");
}

}  // namespace corvanev1
