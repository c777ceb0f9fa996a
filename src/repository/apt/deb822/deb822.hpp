#pragma once
// Reads control files (deb822: records of "Key: value" lines separated by
// blank lines, values continued on indented lines) one record at a time into
// a caller's record type, described by a table of its fields. Lines stream
// through a bounded buffer; a line over 65536 bytes, a malformed line or a
// value that does not convert ends the record with an error that names the
// line ("line 3: unexpected continuation"); so does a record whose stored
// values exceed 16 MiB.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"

namespace kavrel::repository::apt::deb822 {

// The longest line the reader accepts, without its line ending.
inline constexpr std::size_t MaxLineLength = 65536;
// The most value bytes one record may store, so that endless continuation
// lines cannot grow a record without bound. Real records stay far below.
inline constexpr std::size_t MaxRecordLength = std::size_t{16} << 20;

// An instant read from a date field; empty (the zero time) when the key did
// not occur.
using Time = std::optional<std::chrono::sys_seconds>;

// Where a field's value lands. Text appends continuations behind a line feed,
// a list takes the key line and each continuation as elements; booleans,
// integers and times accept no continuation.
template <typename R>
using Member = std::variant<std::string R::*, std::vector<std::string> R::*, bool R::*, std::int8_t R::*,
                            std::int16_t R::*, std::int32_t R::*, std::int64_t R::*, std::uint8_t R::*,
                            std::uint16_t R::*, std::uint32_t R::*, std::uint64_t R::*, Time R::*>;

template <typename R>
struct Field {
  std::string_view Name;  // the member's name, e.g. "InstalledSize"
  Member<R> Target;
};

// Finds the field index a key maps to, or -1. A key maps to a name by lower-
// casing it, upper-casing each letter that starts a word (after anything but a
// letter, digit or "_") and turning "-" into "_" ("Installed-Size" gives
// "Installed_Size"); a field matches that name exactly or with the "_"
// removed. Two matching fields count as none.
class FieldIndex {
 public:
  explicit FieldIndex(std::vector<std::string_view> names);
  int Find(std::string_view key) const;

 private:
  std::unordered_map<std::string_view, int> byName_;
};

// The mapped name of a key, as described above.
std::string MappedName(std::string_view key);

// A record type's table of fields. Make one per type, once, and share it.
template <typename R>
class Schema {
 public:
  Schema(std::initializer_list<Field<R>> fields) : fields_(fields), index_(names(fields_)) {}
  const std::vector<Field<R>>& Fields() const { return fields_; }
  int Find(std::string_view key) const { return index_.Find(key); }

 private:
  static std::vector<std::string_view> names(const std::vector<Field<R>>& fs) {
    std::vector<std::string_view> out;
    for (const auto& f : fs) out.push_back(f.Name);
    return out;
  }
  std::vector<Field<R>> fields_;
  FieldIndex index_;
};

// A record type readable by the parser names its table.
template <typename R>
concept Record = requires {
  { R::Deb822Schema() } -> std::same_as<const Schema<R>&>;
};

// Value conversions, also used by callers that read the same layouts.
[[nodiscard]] Result<bool> ParseBool(std::string_view s);
Result<std::int64_t> ParseInt(std::string_view s);                  // decimal, optional sign
[[nodiscard]] Result<std::uint64_t> ParseUint(std::string_view s);  // decimal, no sign
// "Sat, 07 Dec 2019 10:15:00 +0000" or "... 10:15:00 UTC"; a zone
// abbreviation is taken as UTC.
[[nodiscard]] Result<std::chrono::sys_seconds> ParseTime(std::string_view s);

namespace detail {

// The parser's view of one destination record.
class Destination {
 public:
  virtual ~Destination() = default;
  virtual const void* Identity() const = 0;  // the schema, for the key cache
  virtual int Find(std::string_view key) const = 0;
  virtual Error Store(int field, std::string_view value) = 0;
  virtual Error Extend(int field, std::string_view value) = 0;
};

Error invalidContinuation();
Error storeText(std::string& dst, std::string_view v);

template <typename T>
Error storeInteger(T& dst, std::string_view v) {
  if constexpr (std::is_signed_v<T>) {
    auto n = ParseInt(v);
    if (!n) return n.error();
    if (*n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) {
      return Errorf("value out of range: \"{}\"", v);
    }
    dst = static_cast<T>(*n);
  } else {
    auto n = ParseUint(v);
    if (!n) return n.error();
    if (*n > std::numeric_limits<T>::max()) return Errorf("value out of range: \"{}\"", v);
    dst = static_cast<T>(*n);
  }
  return {};
}

template <typename R>
class Bound final : public Destination {
 public:
  Bound(R& rec, const Schema<R>& schema) : rec_(rec), schema_(schema) {}
  const void* Identity() const override { return &schema_; }
  int Find(std::string_view key) const override { return schema_.Find(key); }

  Error Store(int field, std::string_view value) override {
    return std::visit(
        [&](auto member) -> Error {
          auto& dst = rec_.*member;
          using T = std::remove_cvref_t<decltype(dst)>;
          if constexpr (std::is_same_v<T, std::string>) {
            dst.assign(value);
            return {};
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            dst.emplace_back(value);
            return {};
          } else if constexpr (std::is_same_v<T, bool>) {
            auto b = ParseBool(value);
            if (!b) return b.error();
            dst = *b;
            return {};
          } else if constexpr (std::is_same_v<T, Time>) {
            auto t = ParseTime(value);
            if (!t) return t.error();
            dst = *t;
            return {};
          } else {
            return storeInteger(dst, value);
          }
        },
        schema_.Fields()[static_cast<std::size_t>(field)].Target);
  }

  Error Extend(int field, std::string_view value) override {
    return std::visit(
        [&](auto member) -> Error {
          auto& dst = rec_.*member;
          using T = std::remove_cvref_t<decltype(dst)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return storeText(dst, value);
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            dst.emplace_back(value);
            return {};
          } else {
            return invalidContinuation();
          }
        },
        schema_.Fields()[static_cast<std::size_t>(field)].Target);
  }

 private:
  R& rec_;
  const Schema<R>& schema_;
};

}  // namespace detail

// Splits a stream into lines: "\n" ends a line, a "\r" right before it is
// dropped, a last line without "\n" still counts. Holds at most one line and
// one read chunk.
class LineReader {
 public:
  explicit LineReader(io::Reader& r);
  // The next line, valid until the next call; empty optional at the end of
  // input. Fails with the stream's own error or when a line is too long.
  [[nodiscard]] Result<std::optional<std::string_view>> Next();

 private:
  Error fill();
  io::Reader* r_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// Reads the records of one stream; line numbers count from its start.
class Parser {
 public:
  explicit Parser(io::Reader& r) : scanner_(r) {}

  // Reads the next record into dst, which should be freshly made. Returns
  // success after a record, an error that IsEndOfInput recognises when the
  // stream holds no further record, or the first fault met (dst then holds
  // what was stored before it).
  template <Record R>
  Error Parse(R& dst) {
    detail::Bound<R> bound(dst, R::Deb822Schema());
    return parse(bound);
  }

  // Lines read so far.
  std::int64_t Line() const { return lineno_; }

 private:
  Error parse(detail::Destination& dst);
  int lookup(detail::Destination& dst, std::string_view key);

  LineReader scanner_;
  std::int64_t lineno_ = 0;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Keys repeat from record to record, so their field index is remembered.
  const void* cacheOwner_ = nullptr;
  std::unordered_map<std::string, int, KeyHash, std::equal_to<>> keyCache_;
};

}  // namespace kavrel::repository::apt::deb822
