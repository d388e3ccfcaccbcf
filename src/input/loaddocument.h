// loaddocument.h: the two loaders that fill a document queue from a file, the
// Wikipedia loader's reader of article fields, and its article filter.
//
// A loader runs alone on the caller's thread before any worker exists. It
// returns the queue in every case: closed and holding at most maxNum
// documents on success; open and empty with an error. overwrite == 1 gives
// every document the id "overwrite_doc_id"; any other value, normal ids.
//
// share: the client's share of a plan of several clients (base/share.h).
// The documents are numbered as one client alone would load them, up to
// maxNum in all; the loader queues only this client's (document j when j
// mod N = I), each with the id it has in the whole plan, and passes over
// the others without making them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "input/document.h"
#include "base/share.h"
#include "base/status.h"
#include "xml/xmltok.h"

namespace searchbench {

// What a loader has done so far, for a status line drawn by another thread:
// updated once per block read (relaxed stores), never per byte.
struct LoadCounter {
  std::atomic<std::uint64_t> totalBytes{0};  // the file's size; 0 when not known
  std::atomic<std::uint64_t> bytesRead{0};   // bytes of input read (unpacked)
  std::atomic<std::uint64_t> docsQueued{0};
};

// Reads a Wikipedia abstract dump (UTF-8 XML) as a stream and queues one
// document per accepted article, "n-<last url path element>" ids, until
// maxNum are queued or the input ends. A file that cannot be opened or read,
// or is not acceptable XML, is an error: "open <path>: <reason>",
// "read <path>: <reason>" or "XML syntax error on line <n>: <fault>".
// counter, when given, follows the load.
Result<std::unique_ptr<DocumentQueue>> LoadWikiDocumentFromFile(const std::string& fileName,
                                                                std::uint64_t maxNum,
                                                                std::int64_t overwrite,
                                                                LoadCounter* counter = nullptr,
                                                                const Share& share = {});

// The same over any source of bytes; name stands for the path in error texts.
Result<std::unique_ptr<DocumentQueue>> LoadWikiDocuments(
    xmltok::Source* source, const std::string& name, std::uint64_t maxNum, std::int64_t overwrite,
    LoadCounter* counter = nullptr, const Share& share = {});

// The fields of one accepted article, exactly as a write run puts them in
// the document it sends: the id "n-<last url path element>" (n counting
// accepted articles from 0), the title without "Wikipedia: ", the url and
// the abstract, each trimmed of white space and with references decoded.
// The views are valid during the call they are handed to only.
struct WikiArticle {
  std::string_view id;
  std::string_view title;
  std::string_view url;
  std::string_view abstract;
};
using ArticleCallback = std::function<void(const WikiArticle&)>;

// Reads a Wikipedia abstract dump as LoadWikiDocumentFromFile does, with the
// same article filter, and hands each accepted article's fields to each, in
// order, on the caller's thread, instead of rendering and queuing documents:
// for a reader of the texts a write run would send. Stops after maxNum
// articles. Errors are those of LoadWikiDocumentFromFile.
//
//   Status s = ReadWikiArticlesFromFile(path, UINT64_MAX, [&](const WikiArticle& a) {
//     Count(a.title, a.abstract);
//   });
Status ReadWikiArticlesFromFile(const std::string& fileName, std::uint64_t maxNum,
                                const ArticleCallback& each, LoadCounter* counter = nullptr);

// The same over any source of bytes; name stands for the path in error texts.
Status ReadWikiArticles(xmltok::Source* source, const std::string& name, std::uint64_t maxNum,
                        const ArticleCallback& each, LoadCounter* counter = nullptr);

// Reads the whole file once and queues maxNum documents that all share its
// bytes as their content, with the ids "0" to maxNum - 1. Errors: "open
// <path>: <reason>", "read <path>: <reason>", or too many documents for this
// machine's memory.
Result<std::unique_ptr<DocumentQueue>> LoadBigJsonDocumentFromFile(const std::string& fileName,
                                                                   std::uint64_t maxNum,
                                                                   std::int64_t overwrite,
                                                                   LoadCounter* counter = nullptr,
                                                                   const Share& share = {});

// Whether an article is kept: false for a title beginning "List of" or
// holding "(disambiguation)", and for a body beginning "#REDIRECT" or
// "#redirect". Takes the final (trimmed) title and abstract.
bool filter(std::string_view title, std::string_view body);

}  // namespace searchbench
