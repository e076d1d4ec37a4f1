// The sample gateway: a small stand-in for the internal gateway API that
// managed-backup talks to. It lets the job run without the real gateway
// (scripts/demo uses it), and it shows an operator everything the job
// expects of a gateway:
//
//   GET  /v1/gateway/databases               the databases to back up
//   GET  /v1/gateway/caches                  the caches to back up
//   GET  /v1/gateway/secretspool             the secrets pools to snapshot
//   POST /v1/gateway/databases/{id}/backup   completion notice: the database's
//                                            archive is sealed and described
//   POST /v1/gateway/caches/{id}/backup      completion notice for a cache
//   POST /v1/gateway/secretspool/{id}/backup snapshot request for a pool
//
// Every request must carry "Authorization: Bearer TOKEN" with the token that
// this gateway was started with (the GATEWAY_TOKEN environment variable, the
// same name the job reads); any other request is answered 401. An inventory
// answer is a JSON array of objects with the string members "id",
// "password", "db_user", "db_name" and "vm_ip". A notice or request naming an
// id that the inventory does not list is answered 404. The job counts every
// status other than 200 as a failure of that resource.
//
// The inventory is read once, at start, from a JSON file:
//
//   {"databases":   [{"id": "...", "password": "...", "db_user": "...",
//                     "db_name": "...", "vm_ip": "127.0.0.1"}],
//    "caches":      [{"id": "...", "password": "...", "vm_ip": "127.0.0.1"}],
//    "secretspool": [{"id": "..."}]}
//
// Missing members are served as "". Each request is logged on one line:
// time, method, target, status, and how it authenticated (the token itself
// is never logged). A line is written before its answer is sent, so that the
// log holds requests in the order they were answered.
//
// Usage: sample_gateway INVENTORY.json [--listen HOST:PORT] [--log FILE]
//   --listen  where to listen (default 127.0.0.1:18081, the address the job
//             uses; port 0 picks a free port)
//   --log     append the request log to FILE instead of standard output
// Once listening, it prints "listening on HOST:PORT" on standard output. It
// stops on SIGINT or SIGTERM.

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr const char* default_listen = "127.0.0.1:18081";
constexpr const char* inventory_lists[] = {"databases", "caches", "secretspool"};
constexpr const char* record_members[] = {"id", "password", "db_user", "db_name", "vm_ip"};

struct inventory {
  std::map<std::string, std::string> answers;        // list name -> JSON array text
  std::map<std::string, std::set<std::string>> ids;  // list name -> the ids it holds
};

// Reads the inventory file into `out`. Returns "" on success, otherwise what
// is wrong with the file.
std::string read_inventory(const std::string& path, inventory* out) {
  std::ifstream in(path);
  if (!in) return path + ": cannot be read";
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return path + ": not a JSON object";
  for (const char* list : inventory_lists) {
    nlohmann::json answer = nlohmann::json::array();
    std::set<std::string>& ids = out->ids[list];
    if (const auto entries = doc.find(list); entries != doc.end()) {
      if (!entries->is_array()) return path + ": \"" + list + "\" is not an array";
      for (const nlohmann::json& entry : *entries) {
        if (!entry.is_object()) return path + ": an entry of \"" + list + "\" is not an object";
        nlohmann::json record = nlohmann::json::object();
        for (const char* member : record_members) {
          const auto value = entry.find(member);
          if (value == entry.end()) {
            record[member] = "";
          } else if (value->is_string()) {
            record[member] = *value;
          } else {
            return path + ": \"" + member + "\" of an entry of \"" + list + "\" is not a string";
          }
        }
        ids.insert(record["id"].get<std::string>());
        answer.push_back(std::move(record));
      }
    }
    out->answers[list] = answer.dump();
  }
  return "";
}

// Whether `given` equals `expected` (which is never empty). The time taken
// depends only on the length of `given`, never on where the two differ, so
// that answer times tell a caller nothing about the token.
bool same_token(std::string_view given, std::string_view expected) {
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i % expected.size()]);
  }
  return difference == 0;
}

enum class credentials { valid, wrong_token, missing };

credentials check_authorization(const httplib::Request& req, const std::string& token) {
  constexpr std::string_view scheme = "Bearer ";
  if (!req.has_header("Authorization")) return credentials::missing;
  const std::string value = req.get_header_value("Authorization");
  if (value.compare(0, scheme.size(), scheme) != 0) return credentials::missing;
  return same_token(std::string_view(value).substr(scheme.size()), token)
             ? credentials::valid
             : credentials::wrong_token;
}

const char* describe(credentials c) {
  switch (c) {
    case credentials::valid:
      return "Bearer ****** (valid)";
    case credentials::wrong_token:
      return "Bearer ****** (wrong token)";
    case credentials::missing:
      break;
  }
  return "no bearer token";
}

// `text` with control bytes written as \xNN, so that a request cannot forge
// a log line.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm fields{};
  gmtime_r(&now, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
  return text;
}

class request_log {
 public:
  explicit request_log(std::FILE* out) : out_(out) {}

  // Requests are served on several threads; each line is written whole.
  void write(const httplib::Request& req, const httplib::Response& res, credentials c) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::fprintf(out_, "%s %s %s -> %d, %s\n", utc_now().c_str(), req.method.c_str(),
                 printable(req.target).c_str(), res.status, describe(c));
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
  std::mutex mutex_;
};

bool split_listen(const std::string& listen, std::string* host, int* port) {
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  *host = listen.substr(0, colon);
  const std::string digits = listen.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *port = std::stoi(digits);
  return *port <= 65535;
}

int usage() {
  std::fprintf(stderr,
               "usage: sample_gateway INVENTORY.json [--listen HOST:PORT] [--log FILE]\n"
               "The token that requests must carry is read from GATEWAY_TOKEN.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string inventory_path, listen = default_listen, log_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--listen" || arg == "--log") && i + 1 < argc) {
      (arg == "--listen" ? listen : log_path) = argv[++i];
    } else if (inventory_path.empty() && !arg.empty() && arg[0] != '-') {
      inventory_path = arg;
    } else {
      return usage();
    }
  }
  if (inventory_path.empty()) return usage();

  const char* token_env = std::getenv("GATEWAY_TOKEN");
  const std::string token = token_env ? token_env : "";
  if (token.empty()) {
    std::fprintf(stderr, "sample_gateway: GATEWAY_TOKEN is empty; set the token to expect\n");
    return 2;
  }
  inventory inv;
  if (std::string problem = read_inventory(inventory_path, &inv); !problem.empty()) {
    std::fprintf(stderr, "sample_gateway: %s\n", problem.c_str());
    return 1;
  }
  std::string host;
  int port = 0;
  if (!split_listen(listen, &host, &port)) return usage();

  std::FILE* log_file = stdout;
  if (!log_path.empty()) {
    log_file = std::fopen(log_path.c_str(), "ae");
    if (!log_file) {
      std::perror(log_path.c_str());
      return 1;
    }
  }
  request_log log(log_file);

  httplib::Server server;
  // Authentication comes first, for every path: unknown paths included, so
  // that the gateway tells nothing to a caller without the token.
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (check_authorization(req, token) == credentials::valid)
      return httplib::Server::HandlerResponse::Unhandled;
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Logged once the answer is complete and before it is sent: the library's
  // logger runs only after the answer has gone out, when the caller may
  // already have sent its next request to another worker.
  server.set_post_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    log.write(req, res, check_authorization(req, token));
  });

  // The three inventories.
  server.Get("/v1/gateway/(databases|caches|secretspool)",
             [&](const httplib::Request& req, httplib::Response& res) {
               res.set_content(inv.answers.at(req.matches[1]), "application/json");
             });
  // Completion notices (databases, caches) and snapshot requests (secrets
  // pools). The job sends them without a body and ignores the answer's body.
  // A real gateway would record the backup or start the snapshot here.
  server.Post("/v1/gateway/(databases|caches|secretspool)/([^/]+)/backup",
              [&](const httplib::Request& req, httplib::Response& res) {
                if (inv.ids.at(req.matches[1]).count(req.matches[2]) == 0) {
                  res.status = 404;
                  return;
                }
                res.set_content("{\"accepted\":true}", "application/json");
              });

  if (port == 0) {
    port = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "sample_gateway: cannot listen on %s\n", listen.c_str());
    return 1;
  }

  // SIGINT and SIGTERM are taken by one thread that stops the server; they
  // are blocked before the server's worker threads exist, so that those
  // inherit the mask and the signal reaches only that thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::thread stopper([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
  });

  std::printf("listening on %s:%d\n", host.c_str(), port);
  std::fflush(stdout);
  const bool served = server.listen_after_bind();
  // Wakes the stopper if the server ended for another reason.
  kill(getpid(), SIGTERM);
  stopper.join();
  if (log_file != stdout) std::fclose(log_file);
  return served ? 0 : 1;
}
