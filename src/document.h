// document.h: the prepared document and (to come) the document queue and
// the JSON text form.
#pragma once

#include <string_view>

// One prepared document: the id it is stored under on the server and the
// body sent as it is (a JSON text). A view: the bytes belong to the
// document queue that made it and live as long as that queue. Never changed.
struct DocumentWrapper {
  std::string_view Id;
  std::string_view Content;
};
