// bare-poll: the naive loop that the idle daemon is measured against. Every
// period it makes the same status GETs as the daemon (games 1, 7, 9 and 4,
// in that order), each on a new thread with a new libcurl easy handle, and
// nothing else: no decoding, no Redis, no database, no console.
//
//   bare-poll <status-url-prefix> <period-ms>
//
// Runs until it is killed.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void get(const std::string& url) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bare-poll <status-url-prefix> <period-ms>\n");
    return 2;
  }
  const std::string prefix = argv[1];
  const std::chrono::milliseconds period(std::atoi(argv[2]));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (;;) {
    std::this_thread::sleep_for(period);
    for (const char* game : {"1", "7", "9", "4"}) std::thread(get, prefix + game).detach();
  }
}
