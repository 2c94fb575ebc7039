#include <alloca.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/hex.h"
#include "util/history.h"
#include "util/io_error.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/random.h"
#include "util/saturating.h"
#include "util/sync.h"
#include "util/text.h"
#include "util/thread.h"

namespace kovan {
namespace {

using log::Level;

TEST(LogLine, FieldsAndMillisecondsNeverRoundUp) {
  // 2024-02-29 23:59:59.9995 UTC
  int64_t t = 1709251199;
  EXPECT_EQ(log::format_line(t, 999'500'000, Level::Info, "kovan_gateway", "hello", true),
            "2024-02-29 23:59:59.999 INFO  [kovan_gateway] hello\n");
  EXPECT_EQ(log::format_line(0, 0, Level::Warn, "x", "m", false), "1970-01-01 00:00:00.000 WARN  m\n");
  EXPECT_EQ(log::format_line(-5, 7, Level::Error, "x", "m", false), "1970-01-01 00:00:00.000 ERROR m\n");
}

TEST(LogFilter, ConfiguredNumbers) {
  struct Case {
    uint8_t configured;
    Level filter;
  } cases[] = {{0, Level::Trace}, {1, Level::Debug}, {2, Level::Info}, {3, Level::Warn},
               {4, Level::Error}, {5, Level::Error}, {6, Level::Off},  {255, Level::Off}};
  for (auto c : cases) EXPECT_EQ(log::filter_from_config(c.configured), c.filter) << int(c.configured);
}

TEST(LogFilter, EnvironmentOverride) {
  Level f = Level::Info;
  log::DeferredLog held;
  log::apply_level_override("  Debug ", f, held);
  EXPECT_EQ(f, Level::Debug);
  EXPECT_TRUE(held.empty());

  f = Level::Info;
  log::apply_level_override("verbose\"", f, held);
  EXPECT_EQ(f, Level::Info);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].level, Level::Warn);
  EXPECT_EQ(held[0].text,
            "KOVAN_LOG=\"verbose\\\"\" is not a level name (off, error, warn, info, debug, trace); ignored");

  held.clear();
  log::apply_level_override("", f, held);
  EXPECT_EQ(held.size(), 1u);
  held.clear();
  log::apply_level_override("\xff", f, held);  // not text: ignored silently
  EXPECT_TRUE(held.empty());
  log::apply_level_override(nullptr, f, held);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(f, Level::Info);
}

TEST(Sync, PoisonedLockIsRecoveredWithWarningEachTime) {
  log::Capture cap;
  Mutex<int> m(5);
  try {
    auto g = lock_or_recover(m);
    *g = 6;
    throw std::runtime_error("boom");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_EQ(*lock_or_recover(m), 6);
  (void)lock_or_recover(m);
  EXPECT_EQ(cap.count("recovering a lock poisoned by a panicking thread"), 2u);
}

TEST(Sync, LockTakenWhileAlreadyUnwindingDoesNotPoison) {
  Mutex<int> m;
  struct Locker {
    Mutex<int>* m;
    ~Locker() { auto g = lock_or_recover(*m); }
  };
  try {
    Locker l{&m};
    throw std::runtime_error("x");
  } catch (...) {
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(Sync, GuardWorksWithConditionVariable) {
  Mutex<bool> m(false);
  std::condition_variable cv;
  std::thread t([&] {
    auto g = lock_or_recover(m);
    *g = true;
    cv.notify_all();
  });
  auto g = lock_or_recover(m);
  cv.wait_for(g.native(), std::chrono::seconds(5), [&] { return *g; });
  EXPECT_TRUE(*g);
  g.unlock();
  t.join();
}

TEST(Threads, NamedThreadRunsWithItsFullName) {
  std::atomic<bool> done{false};
  std::string seen;
  Mutex<std::string> name;
  ASSERT_FALSE(try_spawn_named("stratum-listener", [&] {
    *lock_or_recover(name) = current_thread_name();
    char os[32] = {};
    pthread_getname_np(pthread_self(), os, sizeof os);
    lock_or_recover(name)->append(std::string("|") + os);
    done = true;
  }));
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(done);
  EXPECT_EQ(*lock_or_recover(name), "stratum-listener|stratum-listene");
}

// Touches `bytes` of stack below the caller and returns a value of them.
[[gnu::noinline]] int touch_stack(size_t bytes) {
  std::vector<char> dummy;  // keeps the frame from being folded away
  volatile char* p = static_cast<char*>(alloca(bytes));
  for (size_t i = 0; i < bytes; i += 512) p[i] = static_cast<char>(i);
  return p[bytes / 2] + static_cast<int>(dummy.size());
}

// Resident pages of [low, high).
size_t resident_pages(uintptr_t low, uintptr_t high) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  low &= ~(page - 1);
  std::vector<unsigned char> in((high - low + page - 1) / page);
  if (::mincore(reinterpret_cast<void*>(low), high - low, in.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

TEST(Threads, StackOfTheAskedSizeAndItsUnusedPagesGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer keeps stacks of its own";
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer sizes thread stacks itself";
#endif
  struct Seen {
    size_t stack_size = 0;
    size_t before = 0;
    size_t after = 0;
    size_t again = 0;
  };
  Mutex<std::optional<Seen>> seen;
  ASSERT_FALSE(try_spawn_named_with_stack(
      "stratum-client",
      [&] {
        pthread_attr_t attr;
        void* low = nullptr;
        size_t size = 0;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
        const auto base = reinterpret_cast<uintptr_t>(low);
        const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        Seen s;
        s.stack_size = size;
        (void)touch_stack(size_t{96} << 10);
        s.before = resident_pages(base, here - 4096);
        release_unused_stack();
        s.after = resident_pages(base, here - 4096);
        (void)touch_stack(size_t{16} << 10);  // the released pages work again
        s.again = resident_pages(base, here - 4096);
        *lock_or_recover(seen) = s;
      },
      size_t{256} << 10));
  for (int i = 0; i < 500 && !lock_or_recover(seen)->has_value(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::optional<Seen> s = *lock_or_recover(seen);
  ASSERT_TRUE(s.has_value());
  EXPECT_GE(s->stack_size, size_t{240} << 10);
  EXPECT_LE(s->stack_size, size_t{256} << 10);
  EXPECT_GE(s->before, 20u);
  EXPECT_LE(s->after, 1u);
  EXPECT_GE(s->again, 3u);
  // A size the system refuses is the start's error.
  auto refused = try_spawn_named_with_stack(
      "x", [] {}, 1);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, "Invalid argument");
  // On the main thread nothing is given back.
  release_unused_stack();
}

TEST(Threads, RefusedStartReleasesBodyAndSpawnNamedPanics) {
  auto token = std::make_shared<int>(1);
  fail_thread_starts_for_tests(EAGAIN);
  auto err = try_spawn_named("coinbaser", [token] {});
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "Resource temporarily unavailable");
  EXPECT_EQ(token.use_count(), 1);

  static std::string panicked;
  set_panic_interceptor([](const std::string& m) {
    panicked = m;
    throw std::runtime_error("panic");
  });
  EXPECT_THROW(spawn_named("template", [] {}), std::runtime_error);
  set_panic_interceptor(nullptr);
  fail_thread_starts_for_tests(0);
  EXPECT_NE(panicked.find("could not start the template thread: Resource temporarily unavailable"), std::string::npos);
}

TEST(HistoryTest, KeepsNewest1440InPushOrder) {
  History h;
  for (uint64_t i = 0; i < 1441; ++i) h.push(10000 - i, double(i));
  ASSERT_EQ(h.size(), 1440u);
  EXPECT_EQ(h.samples().front().value, 1.0);
  EXPECT_EQ(h.samples().back().time, 10000u - 1440u);
}

TEST(Clock, UnixSeconds) {
  using namespace std::chrono;
  EXPECT_EQ(unix_seconds_of(system_clock::time_point(milliseconds(-10))), 0u);
  EXPECT_EQ(unix_seconds_of(system_clock::time_point(milliseconds(900))), 0u);
  EXPECT_EQ(unix_seconds_of(system_clock::time_point(seconds(1))), 1u);
  ManualClock c(100);
  auto s = c.steady();
  c.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(c.unix(), 101u);
  EXPECT_EQ(c.steady() - s, milliseconds(1500));
}

TEST(Random, FillsAndDiffers) {
  uint8_t a[32] = {}, b[32] = {};
  random_fill(a);
  random_fill(b);
  EXPECT_NE(std::memcmp(a, b, 32), 0);
  EXPECT_NE(random_u64(), random_u64());
}

TEST(Saturating, StopsAtTheLargestValue) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(kovan::saturating_add(2, 3), 5u);
  EXPECT_EQ(kovan::saturating_add(kMax - 1, 1), kMax);
  EXPECT_EQ(kovan::saturating_add(kMax - 1, 2), kMax);
  EXPECT_EQ(kovan::saturating_add(kMax, kMax), kMax);
  EXPECT_EQ(kovan::saturating_mul(1u << 31, 1u << 31), uint64_t{1} << 62);
  EXPECT_EQ(kovan::saturating_mul(uint64_t{1} << 32, uint64_t{1} << 32), kMax);
  EXPECT_EQ(kovan::saturating_mul(kMax, 0), 0u);
}

TEST(IoError, WriteAllFdWritesEveryByteOrSaysWhy) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text(3000, 'x');
  EXPECT_EQ(write_all_fd(fds[1], text.data(), text.size()), std::nullopt);
  ::close(fds[1]);
  std::string got(4000, '\0');
  size_t n = 0;
  for (ssize_t r; (r = ::read(fds[0], got.data() + n, got.size() - n)) > 0;) n += static_cast<size_t>(r);
  ::close(fds[0]);
  EXPECT_EQ(got.substr(0, n), text);
  auto bad = write_all_fd(-1, text.data(), 1);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->os_errno, EBADF);
}

TEST(Hex, StrictDecoding) {
  EXPECT_EQ(to_hex(*from_hex("00ffAb")), "00ffab");
  for (const char* bad : {"0", "0x00", " 00", "0g", "00 "}) EXPECT_FALSE(from_hex(bad)) << bad;
  // Every byte value, as the high and as the low digit.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    auto high = from_hex(std::string{ch, '0'});
    auto low = from_hex(std::string{'0', ch});
    ASSERT_EQ(high.has_value(), digit) << c;
    ASSERT_EQ(low.has_value(), digit) << c;
    if (digit) {
      const auto value = static_cast<uint8_t>(std::stoi(std::string(1, ch), nullptr, 16));
      EXPECT_EQ((*high)[0], value << 4) << c;
      EXPECT_EQ((*low)[0], value) << c;
    }
  }
  uint8_t r[2] = {1, 2};
  EXPECT_EQ(to_hex_reversed(r), "0201");
}

// The vector path takes sixteen bytes at a time and the rest one by one:
// every byte value in every lane, and every length around the block size.
TEST(Hex, EncodingMatchesTheDigitsOfEveryByte) {
  auto reference = [](std::span<const uint8_t> bytes) {
    std::string s;
    for (const uint8_t b : bytes) s += fmt::format("{:02x}", b);
    return s;
  };
  Bytes all(256 + 15);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  for (size_t shift = 0; shift < 16; ++shift) {
    const std::span<const uint8_t> bytes(all.data() + shift, 256);
    EXPECT_EQ(to_hex(bytes), reference(bytes)) << shift;
  }
  for (size_t n = 0; n <= 49; ++n) {
    const std::span<const uint8_t> bytes(all.data() + 200, n);
    EXPECT_EQ(to_hex(bytes), reference(bytes)) << n;
  }
}

TEST(Hex, DigitValues) {
  for (int c = 0; c < 256; ++c) {
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(hex_digit(static_cast<uint8_t>(c)), want) << c;
    EXPECT_EQ(hex_digit(static_cast<char>(c)), want) << c;
  }
}

TEST(Text, Helpers) {
  EXPECT_EQ(printable_ascii("ab\ncd\x7f\xc3\xa9\xff"), "ab?cd???");
  EXPECT_EQ(debug_quote("a\"b\\c\n\x1b"), "\"a\\\"b\\\\c\\n\\u{1b}\"");
  EXPECT_EQ(mask_url_userinfo("http://user:secret@127.0.0.1:8332/x"), "http://***@127.0.0.1:8332/x");
  EXPECT_EQ(mask_url_userinfo("http://u:pa/ss@h:1"), "http://***@h:1");
  EXPECT_EQ(mask_url_userinfo("http://127.0.0.1:8332"), "http://127.0.0.1:8332");
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));
  EXPECT_EQ(escape_control("a\x1b[31m\n"), "a\\x1b[31m\\n");
  EXPECT_EQ(cut_for_log("abc", 3), "abc");
  EXPECT_EQ(cut_for_log("abcd", 3), "abc... (4 bytes)");
  // "\xc3\xa9" would be split at 3 bytes: the cut backs off to the character.
  EXPECT_EQ(cut_for_log("ab\xc3\xa9z", 3), "ab... (5 bytes)");
  EXPECT_EQ(cut_for_log(std::string(2 << 20, 'x')).size(), 300 + std::string("... (2097152 bytes)").size());
  // Only ASCII letters fold; '@' and '`' sit next to them, and other bytes
  // (UTF-8 included) must match exactly.
  EXPECT_TRUE(iequals_ascii("Content-TYPE", "content-type"));
  EXPECT_TRUE(iequals_ascii("", ""));
  EXPECT_FALSE(iequals_ascii("@", "`"));
  EXPECT_FALSE(iequals_ascii("[", "{"));
  EXPECT_FALSE(iequals_ascii("\xc3\x89", "\xc3\xa9"));
  EXPECT_FALSE(iequals_ascii("host", "hosts"));
}

}  // namespace
}  // namespace kovan
