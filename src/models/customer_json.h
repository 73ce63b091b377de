#pragma once
// The JSON forms of the records: the compact form of API replies, the
// indented data-file document, and the readers for the data file and for
// request bodies.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/customer.h"
#include "util/error.h"

namespace models {

// Appends c in the compact reply form: {"id":"...","createdAt":"...",...}.
util::Status appendCustomerCompact(std::string& out, const Customer& c);

// Appends c as one element of the data file: "  {\n    \"id\": ...,\n ...\n  }"
// (no trailing comma or line feed).
util::Status appendCustomerIndented(std::string& out, const Customer& c);

// The whole data file document: "[]" for no records, otherwise "[\n" +
// elements joined by ",\n" + "\n]"; no final line feed.
util::Result<std::string> encodeCustomerFile(std::span<const Customer> customers);

// Decodes a data file document (an array of records, or null). The whole
// text is validated before anything is returned; text after the value fails.
util::Result<std::vector<Customer>> decodeCustomerFile(std::string_view document);

// Request bodies: only the first JSON value is read; what follows is not
// examined. An empty or blank body fails; "null" gives an empty request.
util::Result<CreateCustomerRequest> decodeCreateRequest(std::string_view body);
util::Result<UpdateCustomerRequest> decodeUpdateRequest(std::string_view body);

}  // namespace models
