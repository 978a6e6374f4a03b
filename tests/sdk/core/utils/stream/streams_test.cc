// The growable string buffer, the preallocated buffer, the producer/consumer buffer and the
// response-stream ownership protocol.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tav/core/utils/memory/stl/simple_string_stream.h>
#include <tav/core/utils/stream/concurrent_streambuf.h>
#include <tav/core/utils/stream/preallocated_streambuf.h>
#include <tav/core/utils/stream/response_stream.h>

#include "test_support.h"

using namespace Tav::Utils::Stream;

namespace {

TEST(SimpleStreamBufTest, GrowsByDoublingAndReadsWhatWasWritten) {
  Tav::SimpleStringStream stream(std::string(250, 'a'));
  auto* buf = static_cast<SimpleStreamBuf*>(stream.rdbuf());
  EXPECT_EQ(250u, buf->BufferSize());
  stream << 'b';
  EXPECT_EQ(500u, buf->BufferSize());
  EXPECT_EQ(std::string(250, 'a') + "b", stream.str());
  std::string word;
  stream >> word;
  EXPECT_EQ(std::string(250, 'a') + "b", word);

  Tav::SimpleStringStream big;
  const std::string text(5000, 'z');
  big << text << "!";
  EXPECT_EQ(text + "!", big.str());
  big.str("reset");
  EXPECT_EQ("reset", big.str());
  std::string back;
  big >> back;
  EXPECT_EQ("reset", back);
}

TEST(SimpleStreamBufTest, SeekRules) {
  SimpleStreamBuf buf(std::string("0123456789"));
  using pos = std::streampos;
  EXPECT_EQ(pos(10), buf.pubseekpos(10, std::ios_base::in));
  EXPECT_EQ(std::char_traits<char>::eof(), buf.sgetc());
  EXPECT_EQ(pos(-1), buf.pubseekpos(11, std::ios_base::in));
  EXPECT_EQ(pos(10), buf.pubseekoff(0, std::ios_base::end, std::ios_base::in));
  EXPECT_EQ(pos(7), buf.pubseekoff(3, std::ios_base::end, std::ios_base::in));
  EXPECT_EQ('7', buf.sgetc());
  EXPECT_EQ(pos(-1), buf.pubseekoff(-1, std::ios_base::end, std::ios_base::in));
  EXPECT_EQ(pos(2), buf.pubseekpos(2, std::ios_base::in | std::ios_base::out));
  EXPECT_EQ('7', buf.sgetc());  // nothing moved
  EXPECT_EQ(pos(4), buf.pubseekpos(4, std::ios_base::out));
  buf.sputn("xy", 2);
  EXPECT_EQ("0123xy", buf.str());
}

TEST(PreallocatedStreamBufTest, WrapsWithoutCopying) {
  unsigned char bytes[10] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
  PreallocatedStreamBuf buf(bytes, sizeof(bytes));
  std::iostream stream(&buf);
  stream.write("XY", 2);
  EXPECT_EQ('X', bytes[0]);
  char c;
  stream.read(&c, 1);
  EXPECT_EQ('X', c);
  EXPECT_EQ(std::streampos(10), buf.pubseekpos(10, std::ios_base::in));
  EXPECT_EQ(std::char_traits<char>::eof(), buf.sgetc());
  EXPECT_EQ(std::streampos(-1), buf.pubseekpos(11, std::ios_base::in));
  EXPECT_EQ(std::streampos(8), buf.pubseekoff(2, std::ios_base::end, std::ios_base::in));
  EXPECT_EQ('i', buf.sgetc());
}

// A buffer to receive into, holding stale bytes: readers see what was written and nothing beyond,
// however they read; seeking the output back and writing again replaces the text.
TEST(PreallocatedStreamBufTest, ReceivingFormReadsOnlyWhatWasWritten) {
  unsigned char bytes[16];
  std::memset(bytes, 'o', sizeof(bytes));
  PreallocatedStreamBuf buf(bytes, sizeof(bytes), PreallocatedStreamBuf::Readable::kWritten);
  std::iostream stream(&buf);
  EXPECT_EQ(std::char_traits<char>::eof(), buf.sgetc());
  EXPECT_EQ(-1, buf.in_avail());
  stream.write("abc", 3);
  EXPECT_EQ('a', bytes[0]);  // written in place
  EXPECT_EQ(3, buf.in_avail());
  EXPECT_EQ("abc", std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()));
  stream.write("de", 2);  // readable once written, after the reader reached the end
  char got[16];
  stream.clear();
  EXPECT_EQ(2, stream.readsome(got, sizeof(got)));
  EXPECT_EQ("de", std::string(got, 2));

  using pos = std::streampos;
  EXPECT_EQ(pos(5), buf.pubseekoff(0, std::ios_base::end, std::ios_base::in));
  EXPECT_EQ(pos(3), buf.pubseekoff(2, std::ios_base::end, std::ios_base::in));
  EXPECT_EQ('d', buf.sgetc());
  EXPECT_EQ(pos(5), buf.pubseekpos(5, std::ios_base::in));
  EXPECT_EQ(pos(-1), buf.pubseekpos(6, std::ios_base::in));  // past the text, not past the buffer
  EXPECT_EQ(pos(5), buf.pubseekoff(0, std::ios_base::cur, std::ios_base::out));

  // Back to the start: a shorter second reply is the whole text.
  EXPECT_EQ(pos(0), buf.pubseekpos(0, std::ios_base::out));
  EXPECT_EQ(std::char_traits<char>::eof(), buf.sgetc());
  stream.write("XY", 2);
  ASSERT_EQ(pos(0), buf.pubseekpos(0, std::ios_base::in));
  stream.clear();
  EXPECT_EQ("XY", std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()));
  EXPECT_EQ(pos(-1), buf.pubseekpos(3, std::ios_base::out));

  // Full: the last byte fits, the next write fails.
  stream.clear();
  stream.write("0123456789abcd", 14);
  EXPECT_TRUE(stream.good());
  stream.put('!');
  EXPECT_TRUE(stream.bad());
  EXPECT_EQ('d', bytes[15]);
}

const char* Whence(std::ios_base::seekdir dir) {
  if (dir == std::ios_base::beg) return "beg";
  if (dir == std::ios_base::end) return "end";
  return "cur";
}

// The growable buffer and both forms of the preallocated one, each holding "0123456789" with the get
// position at 4 and the put position at 10: a seek from the start, from the end (counted back) or
// from either current position lands inside the text, or fails with -1 and moves nothing. Offsets
// near the 64-bit limits included: the test build halts on a signed overflow in the arithmetic.
TEST(StreamBufSeekTest, OffsetsNearTheLimitsAndTheEdgesOfTheText) {
  using pos = std::streampos;
  constexpr std::streamoff kMin = std::numeric_limits<std::streamoff>::min();
  constexpr std::streamoff kMax = std::numeric_limits<std::streamoff>::max();
  constexpr auto beg = std::ios_base::beg;
  constexpr auto end = std::ios_base::end;
  constexpr auto cur = std::ios_base::cur;
  constexpr auto in = std::ios_base::in;
  constexpr auto out = std::ios_base::out;
  const struct {
    std::ios_base::seekdir dir;
    std::ios_base::openmode which;
    std::streamoff off;
    std::streamoff landed;  // -1: refused
  } cases[] = {
      {beg, in, kMin, -1},  {beg, in, -1, -1},    {beg, in, 0, 0},           {beg, in, 10, 10},
      {beg, in, 11, -1},    {beg, in, kMax, -1},  {end, in, kMin, -1},       {end, in, kMin + 1, -1},
      {end, in, -1, -1},    {end, in, 0, 10},     {end, in, 10, 0},          {end, in, 11, -1},
      {end, in, kMax, -1},  {cur, in, kMin, -1},  {cur, in, -5, -1},         {cur, in, -4, 0},
      {cur, in, 6, 10},     {cur, in, 7, -1},     {cur, in, kMax - 4, -1},   {cur, in, kMax - 3, -1},
      {cur, in, kMax, -1},  {cur, out, kMin, -1}, {cur, out, -11, -1},       {cur, out, -10, 0},
      {cur, out, 0, 10},    {cur, out, 1, -1},    {cur, out, kMax - 10, -1}, {cur, out, kMax - 9, -1},
      {cur, out, kMax, -1},
  };
  for (const auto& c : cases) {
    unsigned char whole[10];
    unsigned char received[16];
    SimpleStreamBuf simple(std::string("0123456789"));
    PreallocatedStreamBuf wholeBuf(whole, sizeof(whole));
    PreallocatedStreamBuf receivedBuf(received, sizeof(received), PreallocatedStreamBuf::Readable::kWritten);
    ASSERT_EQ(10, wholeBuf.sputn("0123456789", 10));
    ASSERT_EQ(10, receivedBuf.sputn("0123456789", 10));
    const std::pair<const char*, std::streambuf*> buffers[] = {
        {"simple", &simple}, {"preallocated", &wholeBuf}, {"preallocated, written form", &receivedBuf}};
    for (const auto& [name, buf] : buffers) {
      SCOPED_TRACE(std::string(name) + ", from " + Whence(c.dir) + ", " + (c.which == in ? "in" : "out") + ", offset " +
                   std::to_string(c.off));
      ASSERT_EQ(pos(4), buf->pubseekpos(4, in));
      EXPECT_EQ(pos(c.landed), buf->pubseekoff(c.off, c.dir, c.which));
      const bool moved = c.landed >= 0;
      if (c.which == in) {
        EXPECT_EQ(pos(moved ? c.landed : 4), buf->pubseekoff(0, cur, in));
        EXPECT_EQ(moved && c.landed == 10 ? std::char_traits<char>::eof() : '0' + (moved ? c.landed : 4), buf->sgetc());
      } else if (!moved) {
        EXPECT_EQ(pos(4), buf->pubseekoff(0, cur, in));
        EXPECT_EQ('4', buf->sgetc());
      }
      EXPECT_EQ(pos(c.which == out && moved ? c.landed : 10), buf->pubseekoff(0, cur, out));
    }
  }
}

// One step of a sequence run against a stream buffer: a write, a read of up to `off` bytes, or a
// seek of the reader or the writer (by position from the start, else by pubseekoff).
struct Step {
  enum Kind { kWrite, kRead, kSeekIn, kSeekOut } kind;
  std::string text;
  std::streamoff off = 0;
  std::ios_base::seekdir dir = std::ios_base::beg;
};
Step Write(std::string text) { return {Step::kWrite, std::move(text)}; }
Step Read(std::streamoff count) { return {Step::kRead, "", count}; }
Step SeekIn(std::streamoff off, std::ios_base::seekdir dir = std::ios_base::beg) {
  return {Step::kSeekIn, "", off, dir};
}
Step SeekOut(std::streamoff off, std::ios_base::seekdir dir = std::ios_base::beg) {
  return {Step::kSeekOut, "", off, dir};
}

// What a user of the buffer observes: each read as "[bytes]", each seek as "@position" (-1: refused).
std::string Observe(std::streambuf& buf, const std::vector<Step>& steps) {
  std::string seen;
  for (const Step& step : steps) {
    if (step.kind == Step::kWrite) {
      const auto size = static_cast<std::streamsize>(step.text.size());
      if (buf.sputn(step.text.data(), size) != size) seen += "<short write>";
    } else if (step.kind == Step::kRead) {
      std::string got(static_cast<size_t>(step.off), '\0');
      got.resize(static_cast<size_t>(buf.sgetn(&got[0], step.off)));
      seen += "[" + got + "]";
    } else {
      const auto which = step.kind == Step::kSeekIn ? std::ios_base::in : std::ios_base::out;
      const std::streampos landed =
          step.dir == std::ios_base::beg ? buf.pubseekpos(step.off, which) : buf.pubseekoff(step.off, step.dir, which);
      seen += "@" + std::to_string(std::streamoff(landed));
    }
  }
  return seen;
}

// The growable buffer and the preallocated one in its written form keep to one rule: the text ends at
// the put position, and a reader never sees past it. While the writer only moves forward they read
// as a std::stringbuf does; seeking the writer back cuts the text there, where a std::stringbuf would
// still show the old bytes beyond it.
TEST(StreamBufSeekTest, ReadersNeverPassTheWriter) {
  constexpr auto cur = std::ios_base::cur;
  constexpr auto end = std::ios_base::end;
  const std::string longText(150, 'x');  // past the growable buffer's first 100 bytes
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::string seen;
    bool likeStringBuf;
  } cases[] = {
      {"reads follow the writes", {Write("abcdef"), Read(3), Write("gh"), Read(10)}, "[abc][defgh]", true},
      {"a reader at the end sees later writes",
       {Read(4), Write("abc"), Read(5), Write("de"), Read(5), Read(1)},
       "[][abc][de][]",
       true},
      {"reader seeks",
       {Write("abcdef"), SeekIn(1), Read(2), SeekIn(-2, cur), Read(1), SeekIn(0, end), Read(1), SeekIn(7), Read(1)},
       "@1[bc]@1[b]@6[]@-1[]",
       true},
      {"a writer sought back cuts the text under a reader past it",
       {Write("abcdef"), Read(5), SeekOut(2), Read(5)},
       "[abcde]@2[]",
       false},
      {"the reader stands at the cut and reads the next write from there",
       {Write("abcdef"), Read(5), SeekOut(2), Write("XY"), Read(5), SeekOut(5), SeekIn(0), Read(10)},
       "[abcde]@2[XY]@-1@0[abXY]",
       false},
      {"a reader before the cut keeps its place",
       {Write("abcdef"), Read(1), SeekOut(4), Read(10), Write("Z"), Read(5), SeekIn(0), Read(10)},
       "[a]@4[bcd][Z]@0[abcdZ]",
       false},
      {"writer seeks from the current position and from the end cut the same way",
       {Write("abcdef"), Read(5), SeekOut(-4, cur), Read(5), Write("X"), Read(5), SeekOut(0, cur), SeekOut(1, end),
        Read(5), SeekIn(0), Read(10)},
       "[abcde]@2[][X]@3@2[]@0[ab]",
       false},
      {"a long write after the cut",
       {Write("abcdef"), Read(6), SeekOut(3), Write(longText), Read(200), SeekIn(0), Read(4)},
       "[abcdef]@3[" + longText + "]@0[abcx]",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char space[256];
    SimpleStreamBuf simple;
    PreallocatedStreamBuf preallocated(space, sizeof(space), PreallocatedStreamBuf::Readable::kWritten);
    EXPECT_EQ(c.seen, Observe(simple, c.steps)) << "simple";
    EXPECT_EQ(c.seen, Observe(preallocated, c.steps)) << "preallocated, written form";
    if (c.likeStringBuf) {
      std::stringbuf reference(std::ios_base::in | std::ios_base::out);
      EXPECT_EQ(c.seen, Observe(reference, c.steps)) << "std::stringbuf";
    }
  }
}

TEST(ConcurrentStreamBufTest, WriterBlocksUntilReaderDrainsThenEof) {
  ConcurrentStreamBuf buf(4);
  std::ostream out(&buf);
  std::istream in(&buf);
  std::atomic<int> stage{0};
  std::thread writer([&] {
    out.write("abcd", 4);
    out.flush();
    stage = 1;
    out.write("efgh", 4);
    out.flush();  // blocks until the reader took "abcd"
    stage = 2;
  });
  while (stage.load() < 1) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(1, stage.load());
  char got[9] = {0};
  in.read(got, 4);
  EXPECT_EQ("abcd", std::string(got, 4));
  writer.join();
  EXPECT_EQ(2, stage.load());
  out.write("ij", 2);  // stays in the put area: never delivered
  buf.SetEof();
  in.read(got, 8);
  EXPECT_EQ(4, in.gcount());
  EXPECT_EQ("efgh", std::string(got, 4));
  EXPECT_TRUE(in.eof());
  out.write("klmnopqr", 8);  // needs a flush: fails
  EXPECT_TRUE(out.bad());
}

TEST(ResponseStreamTest, OwnershipFollowsMovesAndOutsideDestruction) {
  std::iostream* raw = DefaultResponseStreamFactoryMethod();
  ResponseStream target;
  {
    ResponseStream source(raw);
    source.GetUnderlyingStream() << "body";
    target = std::move(source);
  }
  std::string text;
  target.GetUnderlyingStream() >> text;
  EXPECT_EQ("body", text);

  ResponseStream fromFactory(IOStreamFactory([] { return DefaultResponseStreamFactoryMethod(); }));
  ResponseStream moved(std::move(fromFactory));
  std::iostream* owned = &moved.GetUnderlyingStream();
  Tav::Delete(owned);  // someone else destroys the stream: the owner forgets it

  TavTest::ScopedCapture log;
  std::iostream& fallback = moved.GetUnderlyingStream();
  EXPECT_EQ(&fallback, &ResponseStream().GetUnderlyingStream());
  EXPECT_EQ(2u, log->Lines().size());
  EXPECT_NE(std::string::npos, log->Lines()[0].find("[FATAL] "));
  EXPECT_NE(std::string::npos, log->Lines()[0].find("ResponseStream ["));
  EXPECT_NE(std::string::npos, log->Lines()[0].find("Unexpected nullptr m_underlyingStream"));
  EXPECT_THROW(ResponseStream empty{IOStreamFactory{}}, std::bad_function_call);
}

}  // namespace
