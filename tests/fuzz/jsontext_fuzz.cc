// The JSON text writer: any object built from the input must come out as
// the compact form that decodes back to what went in, every byte that is not
// valid UTF-8 read back as U+FFFD; the loader's own writer of an article
// (WriteDocumentJson, for the valid UTF-8 it is given) must give the same
// bytes as the general one.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>

#include "input/document.h"
#include "jsoncheck.h"
#include "input/jsontext.h"

using namespace searchbench;  // the program's library

namespace {

using fuzzcheck::Fail;
using fuzzcheck::JsonValue;
using fuzzcheck::Sanitize;

// What an object holds, as the input built it; std::map orders keys by
// their bytes as unsigned values, as the text form does.
struct Model {
  JsonValue::Kind kind = JsonValue::kString;
  std::string str;
  std::int64_t num = 0;
  bool flag = false;
  std::map<std::string, Model> members;
};

JsonObject Build(FuzzedDataProvider& in, int depth, Model* model) {
  model->kind = JsonValue::kObject;
  JsonObject object;
  const int n = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    std::string key = in.ConsumeRandomLengthString(24);
    Model value;
    switch (in.ConsumeIntegralInRange(0, depth < 4 ? 3 : 2)) {
      case 0:
        value.str = in.ConsumeRandomLengthString(64);
        object.Set(key, Object(value.str));
        break;
      case 1:
        value.kind = JsonValue::kInt;
        value.num = in.ConsumeIntegral<std::int64_t>();
        object.Set(key, Object(value.num));
        break;
      case 2:
        value.kind = JsonValue::kBool;
        value.flag = in.ConsumeBool();
        object.Set(key, Object(value.flag));
        break;
      default:
        object.Set(key, Object(Build(in, depth + 1, &value)));
        break;
    }
    model->members.insert_or_assign(std::move(key), std::move(value));
  }
  return object;
}

void Compare(const JsonValue& got, const Model& want) {
  if (got.kind != want.kind) Fail("value of another kind");
  switch (want.kind) {
    case JsonValue::kString:
      if (got.str != Sanitize(want.str)) Fail("string does not decode back", want.str);
      return;
    case JsonValue::kInt:
      if (got.num != want.num) Fail("integer does not decode back");
      return;
    case JsonValue::kBool:
      if (got.flag != want.flag) Fail("boolean does not decode back");
      return;
    case JsonValue::kObject:
      break;
  }
  if (got.keys.size() != want.members.size()) Fail("member count differs");
  std::size_t i = 0;
  for (const auto& [key, value] : want.members) {
    if (got.keys[i] != Sanitize(key)) Fail("key missing or out of order", key);
    Compare(got.values[i], value);
    ++i;
  }
}

JsonValue DecodeOrFail(const std::string& text) {
  if (!fuzzcheck::ValidUtf8(text)) Fail("output is not valid UTF-8", text);
  JsonValue got;
  fuzzcheck::JsonDecoder decoder(text);
  if (!decoder.Decode(&got)) Fail(decoder.Why().c_str(), text);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    // An article's document: the general writer, and the loader's own for
    // valid UTF-8, give the same bytes.
    const std::string id = in.ConsumeRandomLengthString(32);
    const std::string title = in.ConsumeRandomLengthString(200);
    const std::string url = in.ConsumeRandomLengthString(200);
    const std::string abstract = in.ConsumeRandomLengthString();
    JsonObject o;
    o.Set("abstract", abstract);
    o.Set("abstract_len", static_cast<std::int64_t>(abstract.size()));
    o.Set("id", id);
    o.Set("title", title);
    o.Set("title_len", static_cast<std::int64_t>(title.size()));
    o.Set("url", url);
    o.Set("url_len", static_cast<std::int64_t>(url.size()));
    const std::string text = JsonText(o);
    if (fuzzcheck::ValidUtf8(id) && fuzzcheck::ValidUtf8(title) && fuzzcheck::ValidUtf8(url) &&
        fuzzcheck::ValidUtf8(abstract)) {
      // The loader's writer in place, for the valid UTF-8 it is given.
      const std::size_t size = DocumentJsonSize(id, title, url, abstract);
      if (size != text.size()) Fail("DocumentJsonSize is not the length", text);
      std::string room(size + kJsonScratch, '\0');
      std::string_view idText;
      const char* end = WriteDocumentJson(room.data(), id, title, url, abstract, &idText);
      if (std::string_view(room.data(), static_cast<std::size_t>(end - room.data())) != text) {
        Fail("WriteDocumentJson differs from JsonText", room);
      }
      std::string idJson;
      AppendJsonString(&idJson, id);
      if ("\"" + std::string(idText) + "\"" != idJson) Fail("the id's text is misplaced", room);
    }
    Model want;
    want.kind = JsonValue::kObject;
    const auto put = [&](const char* key, const std::string& s) { want.members[key].str = s; };
    const auto putLen = [&](const char* key, std::size_t n) {
      Model& m = want.members[key];
      m.kind = JsonValue::kInt;
      m.num = static_cast<std::int64_t>(n);
    };
    put("abstract", abstract);
    putLen("abstract_len", abstract.size());
    put("id", id);
    put("title", title);
    putLen("title_len", title.size());
    put("url", url);
    putLen("url_len", url.size());
    Compare(DecodeOrFail(text), want);
    return 0;
  }
  Model want;
  const JsonObject object = Build(in, 0, &want);
  Compare(DecodeOrFail(JsonText(object)), want);
  return 0;
}
