// A TCP proxy on 127.0.0.1 in front of a real server, which breaks the
// connections that pass through it on demand: it cuts a connection (closes
// both sides) or stalls it (stops forwarding, keeps it open) as soon as the
// client sends a chosen text. With it a test shows, against the real server,
// what the server will not do on demand: a connection lost in the middle of a
// synchronisation, every time or once, or a server that stops answering.
//
//   Proxy proxy(Dovecot::Shared().PlainPort());
//   proxy.SetRule({.trigger = "BODY.PEEK[]", .action = Proxy::kCut, .times = 1});
//   ... connect the code under test to proxy.Address() ...
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vellmoor::daemon::testing {

class Proxy {
 public:
  // kCut: close both sides as soon as the trigger passes, before the server
  // sees it. kStall: swallow everything from then on, both ways. kCutReply:
  // pass the trigger on, then close both sides at the server's next data, so
  // that the server has done what it was asked and its reply is lost.
  enum Action { kCut, kStall, kCutReply };
  struct Rule {
    // Empty: forward everything.
    std::string trigger;
    Action action = kCut;
    // How many connections the rule breaks; -1 for every one.
    int times = -1;
    // Called on the proxy's thread when the trigger has come, before anything
    // more passes either way: what another client does then happens, as the
    // server sees it, before the command that holds the trigger.
    std::function<void()> onTrigger = nullptr;
  };

  // Listens on a free port of 127.0.0.1 and forwards every connection to
  // 127.0.0.1:`upstreamPort`.
  explicit Proxy(std::uint16_t upstreamPort);
  // Closes the listener and every connection, and waits for its threads.
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  std::string Address() const;  // "127.0.0.1:<port>"

  // Applies to data sent from now on. The trigger is looked for in the
  // client's data as it passes, also across reads.
  void SetRule(Rule rule);

  int Accepted() const;  // connections accepted so far
  int Broken() const;    // connections cut or stalled so far

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellmoor::daemon::testing
