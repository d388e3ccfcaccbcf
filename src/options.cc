#include "options.h"

void RegisterOptions(flags::FlagSet& fs, Settings& s) {
  fs.String(&s.addr, "a", "", "The address(ip:port) of redis to connect");
  fs.String(&s.password, "p", "", "The password of redis to connect");
  fs.String(&s.engine, "e", "", "The engine backend to run [vesksearch/redisearch]");
  fs.Int64(&s.concurrency, "c", 30, "Benchmark concurrency");
  fs.Int64(&s.overwrite, "o", 0,
           "Overwrite the doc (We will write the document with the same document id)");
  fs.String(&s.query, "q", "", "Search query string to benchmark");
  fs.String(&s.wikiFileName, "f", "", "Input file to ingest data from (wikipedia abstracts)");
  fs.String(&s.action, "t", "", "Specify the type of benchmark [write/search/readwrite]");
  fs.Uint64(&s.maxCount, "n", 100000, "Specify the number of docs to benchmark");
  fs.Uint64(&s.testTime, "d", 30, "Specify the number of seconds for the benchmark");
  fs.String(&s.analyzer, "z", "standard", "Specify the analyzer to use for query");
  fs.String(&s.bigJsonFile, "j", "", "Specify the big json file to write ");
  fs.Uint64(&s.compressThreshold, "s", 10000000000ULL,
            "Specify the compress threshold for vesksearch");
  fs.String(&s.help, "h", "help", "Print usage");
  fs.Uint64(&s.rate, "rate", 0,
            "Target rate of searches in operations per second over all search workers; 0 sends "
            "each search when the worker's last reply is in");
  fs.Uint64(&s.writeRate, "write-rate", 0,
            "Target rate of writes in operations per second over all write workers; 0 sends each "
            "write when the worker's last reply is in");
  fs.String(&s.queriesFile, "queries", "",
            "File of search queries, one a line, sent in turn (instead of -q)");
  fs.Uint64(&s.warmup, "warmup", 0,
            "Seconds of searches before a search run is measured, with the same workers; not "
            "recorded");
}
