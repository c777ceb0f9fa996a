/*
 * Tests the console progress display: formatting of bytes and durations, the status line a Bar
 * builds from its streams and a clock, its background redraws, and the per-stream state in
 * WorkStatus. The Fixture gives each Bar a settable clock, a console width and a locked string
 * sink, so each expected line follows from the bytes fed and the seconds advanced. Streams come
 * from Bar::Writer and Bar::Reader: their sizes make the total, their bytes make the count, and
 * Workers() reports each one's Status.
 */
#include <gtest/gtest.h>

#include "test_io.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "progress/console.hpp"

namespace kavrel::progress::console {
namespace {

using namespace std::chrono_literals;

// Units step by 1024, and a value stays in a unit until it reaches the next one. So 1536 / 1024
// prints as 1.50 KiB, and 1048575 bytes (1023.999 KiB) rounds to 1024.00 KiB rather than moving to
// MiB.
TEST(ConsoleFormat, Bytes) {
  struct Case {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1048575, "1024.00 KiB"},
      {1048576, "1.00 MiB"},
      {3LL << 30, "3.00 GiB"},
      {1LL << 40, "1.00 TiB"},
      {2048LL << 40, "2048.00 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;
}

TEST(ConsoleFormat, Durations) {
  EXPECT_EQ(FormatDuration(0s, Days::Split), "0s");
  EXPECT_EQ(FormatDuration(59s, Days::Split), "59s");
  EXPECT_EQ(FormatDuration(120s, Days::Split), "2m0s");
  EXPECT_EQ(FormatDuration(3723s, Days::Split), "1h2m3s");
  EXPECT_EQ(FormatDuration(86400s, Days::Split), "24h0m0s");
  // 90061 s is 86400 + 3600 + 60 + 1: Split shows the day, while AsHours folds it into 25 hours.
  EXPECT_EQ(FormatDuration(90061s, Days::Split), "1d1h1m1s");
  EXPECT_EQ(FormatDuration(90061s, Days::AsHours), "25h1m1s");
}

// A bar on a fake clock, drawing into a string.
struct Fixture {
  explicit Fixture(int consoleColumns = 0) {
    sink = std::make_shared<testing::LockedStringWriter>();
    Options o;
    o.out = sink;
    o.consoleWidth = [consoleColumns] { return consoleColumns; };
    // The Bar reads time only through this lambda, so tests move time by storing into now, which
    // starts at the clock's zero point.
    o.now = [this] { return now.load(); };
    o.period = 10ms;
    bar = std::make_unique<Bar>(std::move(o));
  }
  void Feed(progress::Writer& w, std::size_t n) {
    std::string bytes(n, 'x');
    ASSERT_OK(w.Write(std::span<const char>(bytes.data(), bytes.size())));
  }

  // Moved by the test while the redraw thread reads it.
  std::atomic<std::chrono::steady_clock::time_point> now{};
  std::shared_ptr<testing::LockedStringWriter> sink;
  // Declared after now and so destroyed before it, since the Bar's clock lambda reads now through
  // this.
  std::unique_ptr<Bar> bar;
  io::StringWriter dst;
};

TEST(ConsoleBar, LineParts) {
  Fixture f;
  auto w = f.bar->Writer(&f.dst);
  w->WithSize(2048);
  f.bar->WithWidth(60).Start();
  f.now = f.now.load() + 2s;
  // 1024 bytes in 2 s is 512 B/s, and the other 1024 bytes take 2s at that rate.
  f.Feed(*w, 1024);
  const std::string line = f.bar->Line();
  EXPECT_EQ(line, " 1.00 KiB / 2.00 KiB [========>---------]  50.00% 512 B/s 2s");
  EXPECT_EQ(line.size(), 60u);

  f.now = f.now.load() + 1s;  // no progress for a second: the estimate shrinks
  EXPECT_EQ(f.bar->Line(), " 1.00 KiB / 2.00 KiB [========>---------]  50.00% 341 B/s 1s");

  f.Feed(*w, 1024);
  EXPECT_EQ(f.bar->Line(), " 2.00 KiB / 2.00 KiB [=====================] 100.00% 682 B/s") << "no estimate when done";
  f.bar->Stop();
  // Stop's final line follows the last carriage return and ends with a line feed; it shows the
  // elapsed 3s where the estimate was.
  const std::string out = f.sink->Text();
  EXPECT_EQ(out.substr(out.rfind('\r')), "\r 2.00 KiB / 2.00 KiB [==================] 100.00% 682 B/s 3s\n");
}

TEST(ConsoleBar, UnknownTotalShowsNoPercentageOrEstimate) {
  Fixture f;
  auto w = f.bar->Writer(&f.dst);
  f.bar->WithWidth(30).Start();
  EXPECT_EQ(f.bar->Line(), " 0 B / ? [------------------=]");
  f.now = f.now.load() + 1s;
  f.Feed(*w, 3);
  EXPECT_EQ(f.bar->Line(), " 3 B / ? [--=----------] 3 B/s");
  f.now = f.now.load() + 61s;
  f.bar->Stop();
  // 3 bytes over 62 s rounds down to 0 B/s, and 62 s prints as 1m2s.
  EXPECT_EQ(f.sink->Text().substr(f.sink->Text().rfind('\r')), "\r 3 B / ? [--=-----] 0 B/s 1m2s\n");
}

TEST(ConsoleBar, WithoutAConsoleNoBarAndNoPadding) {
  Fixture f(/*consoleColumns=*/0);
  auto w = f.bar->Writer(&f.dst);
  w->WithSize(100);
  f.bar->Start();
  f.now = f.now.load() + 1s;
  f.Feed(*w, 25);
  // 25 bytes in 1 s is 25 B/s, and the remaining 75 bytes take 3s at that rate.
  EXPECT_EQ(f.bar->Line(), " 25 B / 100 B   25.00% 25 B/s 3s");

  Fixture g(/*consoleColumns=*/41);
  g.bar->WithTotalSize(100).Start();
  EXPECT_EQ(g.bar->Line().size(), 40u) << "one column less than the console";
}

TEST(ConsoleBar, RedrawsOnItsOwnThreadAndEndsWithALineEnd) {
  Fixture f;
  f.bar->WithWidth(40).WithTotalSize(10).Start();
  // Redraws come from the Bar's own thread every 10 ms period, so the test polls up to 200 times
  // at 5 ms for three carriage returns.
  for (int i = 0; i < 200 && std::ranges::count(f.sink->Text(), '\r') < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(std::ranges::count(f.sink->Text(), '\r'), 3) << "first draw plus redraws";
  f.bar->Stop();
  const std::string out = f.sink->Text();
  EXPECT_EQ(out.front(), '\r');
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(std::ranges::count(out, '\n'), 1);
  // A second Stop must change nothing; the 30 ms wait spans three periods in which a live redraw
  // would have drawn.
  f.bar->Stop();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(f.sink->Text(), out) << "nothing after Stop";
}

TEST(ConsoleStreams, CompletionAndCounting) {
  Fixture f;
  auto unsized = f.bar->Writer(&f.dst);
  auto sized = f.bar->Writer(&f.dst);
  sized->WithSize(100);
  std::string text = "abc";
  io::SpanReader src(std::span<const char>(text.data(), text.size()));
  auto reader = f.bar->Reader(&src);
  reader->WithSize(1);
  EXPECT_EQ(f.bar->Workers().Len(), 3);
  EXPECT_EQ(f.bar->Workers().Get(reader->Id()), Status::Reading);
  EXPECT_EQ(f.bar->Workers().Get(sized->Id()), Status::Writing);

  f.Feed(*unsized, 1);
  EXPECT_EQ(f.bar->Workers().Get(unsized->Id()), Status::Done) << "size 0 completes on the first write";
  f.Feed(*sized, 60);
  EXPECT_EQ(f.bar->Workers().Get(sized->Id()), Status::Writing);
  f.Feed(*sized, 40);
  EXPECT_EQ(f.bar->Workers().Get(sized->Id()), Status::Done);

  char buf[2];
  ASSERT_EQ(*reader->Read(buf), 2u);
  ASSERT_EQ(*reader->Read(buf), 1u);
  EXPECT_EQ(f.bar->Workers().Get(reader->Id()), Status::Reading) << "past its size, not yet at the end";
  ASSERT_EQ(*reader->Read(buf), 0u);
  EXPECT_EQ(f.bar->Workers().Get(reader->Id()), Status::Done);
  EXPECT_EQ(f.bar->Workers().Complete(), 3);
  // Only the two writers reach dst, 1 + 60 + 40 = 101 bytes; the reader reads from src.
  EXPECT_EQ(f.dst.out.size(), 101u) << "bytes reach the sink";
  f.bar->WithWidth(0).Start();
  // A count of 1 + 60 + 40 + 3 = 104 against sizes of 0 + 100 + 1 = 101 gives 104 / 101 = 102.97%.
  EXPECT_EQ(f.bar->Line().substr(0, 23), " 104 B / 101 B  102.97%") << "every stream is counted";
  f.bar->Stop();
}

// A batch counts its total up front and makes each stream when its turn
// comes: such a stream completes after its size without adding it again.
TEST(ConsoleStreams, ACountedSizeCompletesWithoutAddingToTheTotal) {
  Fixture f;
  f.bar->IncrementTotalSize(10);
  f.bar->WithWidth(0).Start();
  auto w = f.bar->Writer(&f.dst);
  // The total already holds these 10 bytes, so the line below shows 10 B / 10 B rather than a
  // total of 20 B.
  w->WithCountedSize(10);
  f.Feed(*w, 9);
  EXPECT_EQ(f.bar->Workers().Get(w->Id()), Status::Writing);
  f.Feed(*w, 1);
  EXPECT_EQ(f.bar->Workers().Get(w->Id()), Status::Done);
  EXPECT_EQ(f.bar->Line().substr(0, 21), " 10 B / 10 B  100.00%");
  f.bar->Stop();
}

TEST(ConsoleStreams, SinkErrorsPassThroughUncounted) {
  struct Failing : io::Writer {
    Error Write(std::span<const char>) override { return NewError("disk full"); }
  } failing;
  Fixture f;
  auto w = f.bar->Writer(&failing);
  w->WithSize(10);
  std::string bytes(4, 'x');
  EXPECT_EQ(w->Write(std::span<const char>(bytes.data(), bytes.size())).Message(), "disk full");
  auto nowhere = f.bar->Writer(nullptr);
  EXPECT_TRUE(nowhere->Write(std::span<const char>(bytes.data(), bytes.size())));
  f.bar->WithWidth(0).Start();
  // Neither the 4 bytes the sink refused nor those written with no sink are counted, and the 10 B
  // total comes from w alone.
  EXPECT_EQ(f.bar->Line().substr(0, 14), " 0 B / 10 B   ");
  f.bar->Stop();
}

// Done streams are kept as runs of identities: completion in any order,
// repeated, or undone keeps every stream's own state and the counts.
TEST(ConsoleStreams, WorkStatusKeepsEveryStreamsState) {
  WorkStatus ws;
  for (StreamId id = 1; id <= 9; ++id) ws.Set(id, Status::Writing);
  // Stream 4 is marked Done twice, so 7 distinct streams complete, and 6 and 7 stay Writing.
  for (StreamId id : {5, 3, 4, 9, 1, 2, 4, 8}) ws.Set(id, Status::Done);
  EXPECT_EQ(ws.Len(), 9);
  EXPECT_EQ(ws.Complete(), 7);
  for (StreamId id = 1; id <= 9; ++id) {
    EXPECT_EQ(ws.Get(id), id == 6 || id == 7 ? Status::Writing : Status::Done) << id;
  }
  // Setting 3 back must leave 2 and 4 Done; once 7 and 6 also complete, 8 of 9 are done and
  // Remaining is 1.
  ws.Set(3, Status::Reading);
  ws.Set(7, Status::Done);
  ws.Set(6, Status::Done);
  EXPECT_EQ(ws.Get(3), Status::Reading);
  EXPECT_EQ(ws.Get(2), Status::Done);
  EXPECT_EQ(ws.Get(4), Status::Done);
  EXPECT_EQ(ws.Get(10), Status::Reading) << "never recorded";
  EXPECT_EQ(ws.Len(), 9);
  EXPECT_EQ(ws.Remaining(), 1);
}

TEST(ConsoleStreams, RemainingAndIdentities) {
  Fixture f;
  auto a = f.bar->Writer(&f.dst);
  auto b = f.bar->Writer(&f.dst);
  auto c = f.bar->Reader(nullptr);
  a->WithSize(1);
  f.Feed(*a, 1);
  EXPECT_EQ(f.bar->Workers().Remaining(), 2);

  EXPECT_NE(a->Id(), b->Id());
  EXPECT_NE(b->Id(), c->Id());
}

}  // namespace
}  // namespace kavrel::progress::console
