// IMAP client figures: parser throughput on FETCH responses, and the round
// trip of pipelined UID FETCHes against the test Dovecot.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/imapclient/client.h"
#include "lib/imapclient/parser.h"
#include "tests/support/dovecot.h"

namespace vellmoor::imapclient {
namespace {

// `count` FETCH responses, each with a body literal of `body_size` bytes.
std::string FetchStream(int count, std::size_t body_size) {
  // Filler lines are repeated until the body reaches at least `body_size`, then cut to exactly
  // that size, so the literal's declared count always matches. The body may end mid-line.
  std::string body;
  while (body.size() < body_size) body += "Lorem ipsum dolor sit amet, consectetur adipiscing.\r\n";
  body.resize(body_size);
  std::string out;
  for (int i = 1; i <= count; ++i) {
    // `{{{}}}` prints a brace-wrapped count, the IMAP literal marker. For body_size 4096 and i = 1
    // this gives "* 1 FETCH (UID 101 FLAGS (\Seen \Recent) BODY[] {4096}" and CRLF, then 4096 body
    // bytes, then ")\r\n".
    out += fmt::format("* {} FETCH (UID {} FLAGS (\\Seen \\Recent) BODY[] {{{}}}\r\n", i, i + 100,
                       body.size());
    out += body;
    out += ")\r\n";
  }
  return out;
}

void Parse(benchmark::State& state, const std::string& stream) {
  // 65,536 bytes. The stream is fed in slices of this size, so a 256 KiB literal spans several
  // Feed calls and the parser must carry a partial literal across them.
  constexpr std::size_t kChunk = 64 << 10;  // what one read of the reader takes at most
  for (auto _ : state) {
    // A fresh parser each iteration, so no buffered bytes or partial response carry over between
    // iterations.
    ResponseParser parser;
    std::size_t responses = 0;
    for (std::size_t at = 0; at < stream.size(); at += kChunk) {
      parser.Feed(std::string_view(stream).substr(at, kChunk));
      while (true) {
        Result<std::optional<Response>> r = parser.Next();
        // Draining stops at the first error or when no complete response is buffered yet. An error
        // therefore only ends this chunk's draining; it is not reported.
        if (!r || !*r) break;
        ++responses;
      }
    }
    benchmark::DoNotOptimize(responses);
  }
  // Throughput is counted over the whole stream for every iteration. For example, 200 bodies of
  // 256 KiB make a stream of about 50 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void BM_ParseFetchWithBodies(benchmark::State& state) {
  std::string stream = FetchStream(200, static_cast<std::size_t>(state.range(0)));
  Parse(state, stream);
}
BENCHMARK(BM_ParseFetchWithBodies)->Arg(4 << 10)->Arg(256 << 10);

void BM_ParseFlagListing(benchmark::State& state) {
  std::string stream;
  for (int i = 1; i <= 20000; ++i) {
    stream +=
        fmt::format("* {} FETCH (UID {} FLAGS (\\Seen \\Answered $Label{}))\r\n", i, i, i % 7);
  }
  Parse(state, stream);
  state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(BM_ParseFlagListing);

// N UID FETCHes of whole messages written back to back on one connection,
// then every reply collected.
void BM_PipelinedUidFetch(benchmark::State& state) {
  // The messages are appended once, before the timed loop. Every iteration only fetches.
  static constexpr int kMessages = 64;
  auto& dovecot = testing::Dovecot::Shared();
  Result<std::unique_ptr<Client>> dialled = Client::Dial(dovecot.PlainAddress(), false, Options());
  if (!dialled) {
    state.SkipWithError(dialled.error().Message().c_str());
    return;
  }
  std::unique_ptr<Client> c = std::move(*dialled);
  std::string user = dovecot.NewUser();
  if (Error err = c->Login(user, testing::Dovecot::Password()).Wait()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  std::string body(4096, 'x');
  std::vector<std::uint32_t> uids;
  for (int i = 0; i < kMessages; ++i) {
    std::string message = fmt::format("Subject: {}\r\n\r\n{}\r\n", i, body);
    AppendCommand append = c->Append("INBOX", {}, message.size());
    Result<AppendData> data = Fail(NewError("not sent"));
    // `data` keeps its "not sent" failure unless both Write and Close return an empty Error.
    if (!append.Write(message) && !append.Close()) data = append.Wait();
    if (!data) {
      state.SkipWithError("append failed");
      return;
    }
    uids.push_back(data->uid);
  }
  // A mailbox must be selected before UID FETCH.
  if (!c->Select("INBOX", {}).Wait()) {
    state.SkipWithError("select failed");
    return;
  }
  FetchOptions options;
  options.flags = true;
  options.body_sections = {""};
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<FetchCommand> commands;
    commands.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Every command is issued before any reply is read, which is what makes them pipelined. `i %
      // uids.size()` wraps the index, so with n = 64 each message is fetched once.
      commands.push_back(c->UidFetch(UidSet::Single(uids[i % uids.size()]), options));
    }
    // Replies are consumed in the order the commands were issued: Next until it yields nullopt,
    // then Wait for the command's final Error.
    for (const FetchCommand& f : commands) {
      while (true) {
        Result<std::optional<FetchData>> data = f.Next();
        if (!data || !*data) break;
        benchmark::DoNotOptimize((*data)->bodies);
      }
      if (f.Wait()) state.SkipWithError("fetch failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
// Real time is used because the cost is mostly waiting on the server, not CPU.
BENCHMARK(BM_PipelinedUidFetch)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

}  // namespace
}  // namespace vellmoor::imapclient
