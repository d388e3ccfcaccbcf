// wikigen: writes a Wikipedia-style abstract dump, deterministic from a seed.
//
//   wikigen --docs 100000 --seed 7 -o abstracts.xml
//   wikigen --size 200M > abstracts.xml
//   wikigen --docs 100000 --format resp | redis-cli -p 6390 --pipe
//
// The XML has the real dump's shape: <feed>, one <doc> per article with
// <title>Wikipedia: ...</title>, <url>, <abstract> and <links> of
// <sublink linktype="nav"> entries. Words follow a Zipf-Mandelbrot law over a
// fixed vocabulary: a list of common English words for the top ranks and
// pronounceable made-up words, longer as they get rarer, for the rest. Abstract
// lengths, one-line markup residue, a few tiny abstracts, "List of" and
// "(disambiguation)" titles, entities and some non-ASCII text match what real
// dumps hold.
//
// --shape changes the articles' shape, to measure the loader on dumps unlike
// the real one: "long" abstracts of dozens of sentences, "links" of 20 to 60
// sublinks an article, "entities" whose text writes quotes, apostrophes,
// commas and every non-ASCII character as references (&quot; &apos; &#44;
// &#xE9;). The default, "wiki", is the real dump's shape.
//
// --format resp writes the same articles as "JSON.SET" requests in the
// document JSON form the benchmark sends (ids "<n>-<last url element>"; "List
// of" and "(disambiguation)" articles are left out, as the benchmark's loader
// drops them), ready for `redis-cli --pipe`.
//
// --query-df N reports on standard error the word whose document frequency
// (documents whose title or abstract hold it) is nearest N, as the line
// "query-word <word> <documents>".
//
// Needs no file: everything comes from the code and the seed.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// xoshiro256** seeded through splitmix64: fast and identical on every platform.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    for (auto& s : s_) {
      seed += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      s = z ^ (z >> 31);
    }
  }
  std::uint64_t Next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, n); n > 0.
  std::uint64_t Below(std::uint64_t n) { return static_cast<std::uint64_t>((Next() >> 11) * 0x1.0p-53 * n); }
  double Unit() { return (Next() >> 11) * 0x1.0p-53; }
  bool Chance(double p) { return Unit() < p; }
  // Inclusive range.
  int Between(int lo, int hi) { return lo + static_cast<int>(Below(static_cast<std::uint64_t>(hi - lo + 1))); }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

// Common English words, roughly in falling order of frequency in encyclopedic
// text; they take the top ranks of the vocabulary.
constexpr const char* kCommonWords[] = {
    "the", "of", "and", "in", "a", "is", "to", "was", "by", "for", "as", "on", "an", "with",
    "from", "at", "his", "he", "that", "it", "which", "are", "were", "or", "be", "its", "also",
    "has", "first", "who", "born", "known", "one", "american", "their", "been", "is", "new",
    "after", "state", "she", "her", "had", "united", "two", "this", "where", "national", "not",
    "states", "city", "most", "other", "film", "team", "during", "played", "county", "school",
    "between", "they", "part", "used", "world", "football", "best", "can", "league", "have",
    "located", "but", "into", "district", "since", "time", "released", "member", "series",
    "album", "village", "music", "under", "university", "second", "later", "three", "former",
    "several", "south", "north", "river", "area", "population", "public", "year", "years",
    "name", "game", "town", "only", "family", "species", "band", "served", "region", "history",
    "club", "including", "career", "west", "east", "based", "professional", "season", "around",
    "single", "such", "song", "published", "many", "until", "church", "party", "some", "written",
    "international", "player", "album", "company", "government", "founded", "directed", "than",
    "war", "each", "both", "house", "census", "politician", "english", "british", "island",
    "station", "these", "well", "there", "made", "within", "held", "took", "began", "built",
    "record", "york", "high", "group", "more", "located", "long", "all", "over", "through",
    "line", "singer", "writer", "american", "century", "television", "served", "village", "early",
    "german", "french", "family", "road", "local", "president", "work", "following", "small",
    "same", "main", "four", "would", "political", "written", "order", "award", "named", "age",
    "included", "genus", "system", "late", "moth", "along", "would", "while", "municipality",
    "association", "field", "original", "under", "production", "championship", "songwriter",
    "actor", "actress", "australian", "canadian", "india", "indian", "japanese", "london",
    "located", "commune", "province", "department", "largest", "capital", "population", "lake",
    "mountain", "valley", "bridge", "railway", "airport", "highway", "route", "court", "law",
    "army", "navy", "air", "force", "battle", "king", "queen", "prince", "emperor", "dynasty",
    "empire", "kingdom", "republic", "council", "minister", "election", "elected", "member",
    "parliament", "assembly", "senate", "representative", "governor", "mayor", "democratic",
    "republican", "liberal", "conservative", "labour", "socialist", "communist", "novel", "book",
    "poet", "author", "journalist", "painter", "artist", "composer", "musician", "guitarist",
    "drummer", "producer", "director", "screenwriter", "studio", "label", "records", "chart",
    "number", "hit", "tour", "concert", "festival", "theatre", "opera", "ballet", "museum",
    "gallery", "library", "college", "academy", "institute", "research", "science", "physics",
    "chemistry", "biology", "medicine", "hospital", "disease", "plant", "flowering", "family",
    "genus", "insect", "beetle", "butterfly", "fish", "bird", "mammal", "snail", "marine",
    "gastropod", "mollusk", "endemic", "native", "found", "forest", "tropical", "habitat",
    "water", "sea", "ocean", "coast", "bay", "port", "ship", "vessel", "launched", "commissioned",
    "aircraft", "engine", "car", "vehicle", "manufacturer", "software", "computer", "video",
    "developed", "designed", "version", "system", "network", "company", "business", "bank",
    "market", "industry", "economic", "trade", "olympic", "olympics", "games", "medal", "gold",
    "silver", "bronze", "competed", "cup", "tournament", "match", "goalkeeper", "midfielder",
    "defender", "forward", "striker", "coach", "manager", "basketball", "baseball", "cricket",
    "rugby", "hockey", "tennis", "golf", "boxing", "wrestling", "racing", "driver", "cyclist",
    "athlete", "swimmer", "runner", "metres", "kilometres", "miles", "square", "feet", "meters",
};

constexpr const char* kOnsets[] = {"b",  "c",  "d",  "f",  "g",  "h",  "j",  "k",  "l",  "m",
                                   "n",  "p",  "r",  "s",  "t",  "v",  "w",  "z",  "br", "cr",
                                   "dr", "fr", "gr", "pr", "tr", "bl", "cl", "fl", "gl", "pl",
                                   "sl", "ch", "sh", "th", "st", "sp", "sc", "qu", "",   ""};
constexpr const char* kVowels[] = {"a", "e", "i", "o", "u", "a", "e", "i", "o",
                                   "ai", "ea", "ou", "io", "ie", "y", "au", "ei"};
constexpr const char* kCodas[] = {"", "", "", "n", "r", "s", "l", "t", "m", "nd",
                                  "st", "rt", "ng", "ck", "x", "nt", "ll", "rn", "sk"};
constexpr const char* kSuffixes[] = {"tion", "ism", "ity", "er", "ed", "ing", "ville", "burg",
                                     "ia",   "ian", "ic",  "al", "ous", "ment", "ness", "land"};
// Accented stand-ins for a vowel, UTF-8.
constexpr const char* kAccented[] = {"é", "á", "ö", "ü", "í", "ó", "ñ", "ç", "ã", "ø"};

constexpr const char* kHeadings[] = {
    "History",       "Early life",     "Career",        "References",     "External links",
    "See also",      "Geography",      "Demographics",  "Biography",      "Personal life",
    "Notes",         "Further reading", "Background",   "Plot",           "Reception",
    "Legacy",        "Etymology",      "Description",   "Distribution",   "Track listing",
    "Personnel",     "Awards",         "Filmography",   "Discography",    "Works",
    "Climate",       "Economy",        "Education",     "Transport",      "Sports",
    "Politics",      "Culture",        "Architecture",  "Religion",       "Death",
    "Honours",       "Statistics",     "Club career",   "International career", "Bibliography"};

constexpr const char* kQualifiers[] = {"film", "band", "album", "song", "novel", "river",
                                       "footballer", "politician", "village", "ship", "horse",
                                       "play", "TV series", "magazine", "company"};

constexpr int kVocabSize = 120000;

// The word list: the common words, then made-up words from syllables. The
// vocabulary is the same for every seed, so a query word found once stays
// valid for dumps made with other seeds.
std::vector<std::string> BuildVocabulary() {
  std::vector<std::string> words;
  std::unordered_set<std::string> seen;
  for (const char* w : kCommonWords) {
    if (seen.insert(w).second) words.emplace_back(w);
  }
  Rng rng(0x5eedf00dULL);
  while (static_cast<int>(words.size()) < kVocabSize) {
    const double rank = static_cast<double>(words.size());
    // Rarer words get more syllables: 1-2 near the top, up to 3 in the tail.
    const int maxSyllables = rank < 3000 ? 2 : 3;
    const int syllables = rng.Between(1, maxSyllables);
    std::string w;
    for (int s = 0; s < syllables; ++s) {
      w += kOnsets[rng.Below(std::size(kOnsets))];
      if (rank > 2000 && rng.Chance(0.012)) {
        w += kAccented[rng.Below(std::size(kAccented))];
      } else {
        w += kVowels[rng.Below(std::size(kVowels))];
      }
      if (s + 1 == syllables || rng.Chance(0.3)) w += kCodas[rng.Below(std::size(kCodas))];
    }
    if (rng.Chance(0.15)) w += kSuffixes[rng.Below(std::size(kSuffixes))];
    if (w.size() < 2) continue;
    if (seen.insert(w).second) words.push_back(std::move(w));
  }
  return words;
}

// Vose's alias table: draws rank r with probability proportional to
// 1 / (r + 1 + q)^s in constant time.
class ZipfSampler {
 public:
  ZipfSampler(int n, double s, double q) : prob_(n), alias_(n) {
    std::vector<double> p(n);
    double sum = 0;
    for (int r = 0; r < n; ++r) sum += p[r] = 1.0 / std::pow(r + 1 + q, s);
    std::vector<int> small, large;
    for (int r = 0; r < n; ++r) {
      p[r] = p[r] / sum * n;
      (p[r] < 1.0 ? small : large).push_back(r);
    }
    while (!small.empty() && !large.empty()) {
      const int l = small.back(), g = large.back();
      small.pop_back();
      prob_[l] = p[l];
      alias_[l] = g;
      p[g] = p[g] + p[l] - 1.0;
      if (p[g] < 1.0) {
        large.pop_back();
        small.push_back(g);
      }
    }
    for (int r : large) prob_[r] = 1.0;
    for (int r : small) prob_[r] = 1.0;
  }
  int Draw(Rng& rng) const {
    const std::uint64_t x = rng.Next();
    const int col = static_cast<int>((x >> 32) * prob_.size() >> 32);
    const double u = (x & 0xffffffffULL) * 0x1.0p-32;
    return u < prob_[col] ? col : alias_[col];
  }

 private:
  std::vector<double> prob_;
  std::vector<int> alias_;
};

struct Options {
  std::uint64_t seed = 1;
  std::uint64_t docs = 0;   // 0: no limit by count
  std::uint64_t bytes = 0;  // 0: no limit by size
  std::string out;          // empty: standard output
  bool resp = false;
  std::int64_t queryDf = -1;
  enum class Shape { kWiki, kLong, kLinks, kEntities } shape = Shape::kWiki;
};

// With the "entities" shape, more characters are written as references.
bool gEntities = false;

void AppendXmlEscaped(std::string& out, std::string_view s) {
  if (gEntities) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '&') {
        out += "&amp;";
      } else if (c == '<') {
        out += "&lt;";
      } else if (c == '>') {
        out += "&gt;";
      } else if (c == '"') {
        out += "&quot;";
      } else if (c == '\'') {
        out += "&apos;";
      } else if (c == ',') {
        out += "&#44;";
      } else if (c >= 0xC0 && i + 1 < s.size()) {  // a two- or three-byte character
        std::uint32_t cp = c >= 0xE0 ? c & 0x0F : c & 0x1F;
        std::size_t n = c >= 0xE0 ? 3 : 2;
        for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        char ref[16];
        std::snprintf(ref, sizeof ref, "&#x%X;", cp);
        out += ref;
        i += n - 1;
      } else {
        out += static_cast<char>(c);
      }
    }
    return;
  }
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

// Document JSON string form: quotes, backslashes and control bytes escaped,
// and <, > and & as \u003c, \u003e, \u0026, as the benchmark writes them.
void AppendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendBulk(std::string& out, std::string_view s) {
  out += '$';
  out += std::to_string(s.size());
  out += "\r\n";
  out += s;
  out += "\r\n";
}

// Url path element of a title: blanks become underscores, '&' is
// percent-encoded as MediaWiki does.
std::string UrlTitle(std::string_view title) {
  std::string u;
  for (char c : title) {
    if (c == ' ') {
      u += '_';
    } else if (c == '&') {
      u += "%26";
    } else {
      u += c;
    }
  }
  return u;
}

class Generator {
 public:
  explicit Generator(const Options& opt)
      : opt_(opt),
        rng_(opt.seed),
        vocab_(BuildVocabulary()),
        zipf_(kVocabSize, 1.03, 2.7),
        df_(opt.queryDf >= 0 ? kVocabSize : 0),
        lastDoc_(opt.queryDf >= 0 ? kVocabSize : 0, -1) {}

  // One article: raw (unescaped) texts.
  struct Article {
    std::string title, url, abstract;
    std::vector<std::string> anchors;
  };

  void Make(Article& a) {
    a.title.clear();
    a.abstract.clear();
    a.anchors.clear();
    MakeTitle(a.title);
    a.url = "https://en.wikipedia.org/wiki/" + UrlTitle(a.title);
    MakeAbstract(a);
    const int links = opt_.shape == Options::Shape::kLinks
                          ? rng_.Between(20, 60)
                          : 1 + static_cast<int>(rng_.Below(5) * rng_.Below(5));
    for (int i = 0; i < links; ++i) a.anchors.emplace_back(kHeadings[rng_.Below(std::size(kHeadings))]);
    ++docNo_;
  }

  // The word with document frequency nearest the target, and that frequency.
  std::pair<std::string, std::int64_t> NearestDf(std::int64_t target) const {
    int best = -1;
    for (int r = 500; r < kVocabSize; ++r) {
      if (best < 0 || std::llabs(df_[r] - target) < std::llabs(df_[best] - target)) best = r;
    }
    return {vocab_[best], df_[best]};
  }

 private:
  // Appends word of rank r, counted for the document frequency.
  void Word(std::string& out, int r, bool capital) {
    const std::string& w = vocab_[r];
    if (capital && w[0] >= 'a' && w[0] <= 'z') {
      out += static_cast<char>(w[0] - 'a' + 'A');
      out.append(w, 1);
    } else {
      out += w;
    }
    if (!df_.empty() && lastDoc_[r] != docNo_) {
      lastDoc_[r] = docNo_;
      ++df_[r];
    }
  }
  // A name-like word: from the middle of the vocabulary, capitalised.
  void NameWord(std::string& out) { Word(out, 300 + static_cast<int>(rng_.Below(60000)), true); }

  void MakeTitle(std::string& t) {
    const double kind = rng_.Unit();
    if (kind < 0.01) {
      t += "List of ";
      Word(t, 300 + static_cast<int>(rng_.Below(3000)), false);
      t += " ";
      Word(t, 150 + static_cast<int>(rng_.Below(5000)), false);
      t += "s";
      return;
    }
    const int words = rng_.Between(1, rng_.Chance(0.3) ? 4 : 2);
    for (int i = 0; i < words; ++i) {
      if (i) t += (rng_.Chance(0.01) ? " & " : " ");
      NameWord(t);
    }
    if (kind < 0.025) {
      t += " (disambiguation)";
    } else if (kind < 0.08) {
      t += " (";
      t += kQualifiers[rng_.Below(std::size(kQualifiers))];
      t += ")";
    }
  }

  void Sentence(std::string& out, int words, bool capital) {
    for (int i = 0; i < words; ++i) {
      if (i) {
        if (rng_.Chance(0.06)) {
          out += ", ";
        } else if (rng_.Chance(0.004)) {
          out += " & ";
        } else {
          out += ' ';
        }
      }
      if (rng_.Chance(0.02)) {
        out += std::to_string(rng_.Between(1500, 2023));
      } else if (rng_.Chance(0.05)) {
        NameWord(out);
      } else {
        Word(out, zipf_.Draw(rng_), capital);
      }
      capital = false;
    }
    out += '.';
  }

  void MakeAbstract(Article& a) {
    std::string& s = a.abstract;
    const double kind = rng_.Unit();
    if (kind < 0.03) {  // a stub of one to three bytes, as real dumps hold
      static const char* kTiny[] = {")", ",", "*", "}}", "|", "(;", "."};
      s = kTiny[rng_.Below(std::size(kTiny))];
      return;
    }
    if (kind < 0.14) {  // infobox residue
      static const char* kKeys[] = {"birth_place", "death_place", "image", "caption", "genre",
                                    "location", "years_active", "label", "website", "nationality"};
      s += rng_.Chance(0.7) ? "| " : "}} ";
      s += kKeys[rng_.Below(std::size(kKeys))];
      s += " = ";
      NameWord(s);
      if (rng_.Chance(0.5)) {
        s += ", ";
        NameWord(s);
      }
      return;
    }
    // Encyclopedic prose: the title, a definition, then more sentences.
    std::string_view title = a.title;
    if (const auto p = title.find(" ("); p != std::string_view::npos) title = title.substr(0, p);
    if (title.starts_with("List of ")) {
      s += "This is a list of ";
      title.remove_prefix(8);
    }
    s += title;
    if (rng_.Chance(0.3)) {
      s += " (born ";
      s += std::to_string(rng_.Between(1, 28));
      s += " May ";
      s += std::to_string(rng_.Between(1900, 2005));
      s += ")";
    }
    s += rng_.Chance(0.7) ? " is a " : " was a ";
    Sentence(s, rng_.Between(4, 18), false);
    const int more = opt_.shape == Options::Shape::kLong
                         ? rng_.Between(20, 60)
                         : static_cast<int>(rng_.Below(4) * rng_.Unit() * 1.6);
    for (int i = 0; i < more; ++i) {
      s += ' ';
      Sentence(s, rng_.Between(6, 26), true);
    }
    if (rng_.Chance(0.01)) s += "<ref>";
  }

  const Options& opt_;
  Rng rng_;
  std::vector<std::string> vocab_;
  ZipfSampler zipf_;
  std::vector<std::int64_t> df_;
  std::vector<std::int64_t> lastDoc_;
  std::int64_t docNo_ = 0;
};

void AppendXml(std::string& out, const Generator::Article& a) {
  out += "<doc>\n<title>Wikipedia: ";
  AppendXmlEscaped(out, a.title);
  out += "</title>\n<url>";
  AppendXmlEscaped(out, a.url);
  out += "</url>\n<abstract>";
  AppendXmlEscaped(out, a.abstract);
  out += "</abstract>\n<links>\n";
  for (const std::string& anchor : a.anchors) {
    out += "<sublink linktype=\"nav\"><anchor>";
    out += anchor;
    out += "</anchor><link>";
    AppendXmlEscaped(out, a.url);
    out += '#';
    out += UrlTitle(anchor);
    out += "</link></sublink>\n";
  }
  out += "</links>\n</doc>\n";
}

// One "JSON.SET" request; false for articles the benchmark's loader drops.
bool AppendResp(std::string& out, const Generator::Article& a, std::uint64_t n) {
  if (a.title.starts_with("List of") || a.title.find("(disambiguation)") != std::string::npos) {
    return false;
  }
  std::string id = std::to_string(n) + "-" + a.url.substr(a.url.rfind('/') + 1);
  std::string json = "{\"abstract\":";
  AppendJsonString(json, a.abstract);
  json += ",\"abstract_len\":" + std::to_string(a.abstract.size()) + ",\"id\":";
  AppendJsonString(json, id);
  json += ",\"title\":";
  AppendJsonString(json, a.title);
  json += ",\"title_len\":" + std::to_string(a.title.size()) + ",\"url\":";
  AppendJsonString(json, a.url);
  json += ",\"url_len\":" + std::to_string(a.url.size()) + "}";
  out += "*4\r\n";
  AppendBulk(out, "JSON.SET");
  AppendBulk(out, id);
  AppendBulk(out, "$");
  AppendBulk(out, json);
  return true;
}

const char kUsage[] =
    "usage: wikigen [--docs N] [--size BYTES[K|M|G]] [--seed N] [--format xml|resp]\n"
    "               [--query-df N] [--shape wiki|long|links|entities] [-o FILE]\n"
    "Writes a Wikipedia-style abstract dump (or, with --format resp, JSON.SET requests\n"
    "for redis-cli --pipe) to FILE or standard output. Without --docs or --size it\n"
    "writes 10000 articles.\n";

bool ParseCount(const char* s, std::uint64_t* v, bool allowSuffix) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(s, &end, 10);
  if (end == s || errno != 0 || *s == '-') return false;
  std::uint64_t mult = 1;
  if (allowSuffix && *end) {
    switch (*end++) {
      case 'K': case 'k': mult = 1ULL << 10; break;
      case 'M': case 'm': mult = 1ULL << 20; break;
      case 'G': case 'g': mult = 1ULL << 30; break;
      default: return false;
    }
  }
  if (*end) return false;
  *v = n * mult;
  return true;
}

bool ParseArgs(int argc, char** argv, Options* opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    std::uint64_t n = 0;
    if (a == "--docs" && ParseCount(v, &n, false)) {
      opt->docs = n;
    } else if (a == "--size" && ParseCount(v, &n, true)) {
      opt->bytes = n;
    } else if (a == "--seed" && ParseCount(v, &n, false)) {
      opt->seed = n;
    } else if (a == "--query-df" && ParseCount(v, &n, false)) {
      opt->queryDf = static_cast<std::int64_t>(n);
    } else if (a == "--format" && (std::strcmp(v, "xml") == 0 || std::strcmp(v, "resp") == 0)) {
      opt->resp = std::strcmp(v, "resp") == 0;
    } else if (a == "--shape" && std::strcmp(v, "wiki") == 0) {
      opt->shape = Options::Shape::kWiki;
    } else if (a == "--shape" && std::strcmp(v, "long") == 0) {
      opt->shape = Options::Shape::kLong;
    } else if (a == "--shape" && std::strcmp(v, "links") == 0) {
      opt->shape = Options::Shape::kLinks;
    } else if (a == "--shape" && std::strcmp(v, "entities") == 0) {
      opt->shape = Options::Shape::kEntities;
    } else if (a == "-o" || a == "--out") {
      opt->out = v;
    } else {
      return false;
    }
  }
  if (opt->docs == 0 && opt->bytes == 0) opt->docs = 10000;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseArgs(argc, argv, &opt)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  FILE* f = opt.out.empty() ? stdout : std::fopen(opt.out.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "wikigen: open %s: %s\n", opt.out.c_str(), std::strerror(errno));
    return 1;
  }
  gEntities = opt.shape == Options::Shape::kEntities;
  Generator gen(opt);
  Generator::Article a;
  std::string buf;
  buf.reserve(1 << 21);
  std::uint64_t written = 0, docs = 0, accepted = 0;
  bool ok = true;
  auto flush = [&] {
    if (!buf.empty() && std::fwrite(buf.data(), 1, buf.size(), f) != buf.size()) ok = false;
    written += buf.size();
    buf.clear();
  };
  if (!opt.resp) buf += "<feed>\n";
  while (ok && (opt.docs == 0 || docs < opt.docs) &&
         (opt.bytes == 0 || written + buf.size() < opt.bytes)) {
    gen.Make(a);
    ++docs;
    if (!opt.resp) {
      AppendXml(buf, a);
    } else if (AppendResp(buf, a, accepted)) {
      ++accepted;
    }
    if (buf.size() >= (1 << 20)) flush();
  }
  if (!opt.resp) buf += "</feed>\n";
  flush();
  if (std::fflush(f) != 0 || (f != stdout && std::fclose(f) != 0)) ok = false;
  if (!ok) {
    std::fprintf(stderr, "wikigen: write failed: %s\n", std::strerror(errno));
    return 1;
  }
  if (opt.queryDf >= 0) {
    const auto [word, df] = gen.NearestDf(opt.queryDf);
    std::fprintf(stderr, "query-word %s %lld\n", word.c_str(), static_cast<long long>(df));
  }
  return 0;
}
