// A small HTTP server on a loopback address for the stand-ins: one thread
// per connection, the raw request target kept as it arrived (the credential
// request's query is not escaped, so decoding it would change it), the
// headers and the whole body handed to the stand-in's handler.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct MHD_Daemon;

namespace cloudsim {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query, exactly as sent
  std::string path;    // target up to the "?"
  std::string query;   // after the "?", raw
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Header value by name, any case; empty when absent. present tells.
  std::string header(const std::string &name, bool *present = nullptr) const;
};

struct HttpReply {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
};

class HttpStandIn {
 public:
  HttpStandIn(std::string address, std::uint16_t port);
  virtual ~HttpStandIn();
  HttpStandIn(const HttpStandIn &) = delete;
  HttpStandIn &operator=(const HttpStandIn &) = delete;

  // Starts listening (port 0: any free port). False when the address cannot
  // be bound. Stop closes the listener; a later start binds the same port.
  bool start();
  void stop();
  bool running() const { return daemon_ != nullptr; }
  std::uint16_t port() const { return port_; }
  const std::string &address() const { return address_; }
  // "address:port"
  std::string host() const;

  // Called on the connection's thread with the whole request.
  virtual HttpReply handle(const HttpRequest &request) = 0;

 private:
  std::string address_;
  std::uint16_t port_;
  MHD_Daemon *daemon_ = nullptr;
};

// "a=b&c=d" split without decoding anything.
std::map<std::string, std::string> split_query(const std::string &query);
// application/x-www-form-urlencoded decoding ("+" is a blank, %XX a byte).
std::map<std::string, std::string> decode_form(const std::string &body);

}  // namespace cloudsim
