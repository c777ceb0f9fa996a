#include "repomd/repomd.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>

#include <expat.h>
#include <zlib.h>

#include "base/file.hpp"

namespace kavrel::repomd {

// ---- text arena ----------------------------------------------------------

namespace {
constexpr std::size_t arenaBlock = 64 * 1024;
constexpr std::size_t ownBlockAbove = arenaBlock / 4;
constexpr std::size_t maxInterned = 4096;
constexpr std::size_t maxInternLength = 32;
}  // namespace

std::string_view TextArena::Add(std::string_view s) {
  if (s.empty()) return {};
  if (s.size() > ownBlockAbove) {
    // A long text gets a block of its own so the current block's rest stays usable.
    auto block = std::make_unique<char[]>(s.size());
    allocated_ += s.size();
    std::memcpy(block.get(), s.data(), s.size());
    std::string_view v(block.get(), s.size());
    blocks_.push_back(std::move(block));
    return v;
  }
  if (left_ < s.size()) {
    blocks_.push_back(std::make_unique<char[]>(arenaBlock));
    allocated_ += arenaBlock;
    cur_ = blocks_.back().get();
    left_ = arenaBlock;
  }
  std::memcpy(cur_, s.data(), s.size());
  std::string_view v(cur_, s.size());
  cur_ += s.size();
  left_ -= s.size();
  return v;
}

std::string_view TextArena::Intern(std::string_view s) {
  if (s.empty()) return {};
  if (s.size() > maxInternLength) return Add(s);
  if (auto it = interned_.find(s); it != interned_.end()) return *it;
  std::string_view v = Add(s);
  if (interned_.size() < maxInterned) interned_.insert(v);
  return v;
}

// ---- the streaming reader ------------------------------------------------

namespace {

std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  const auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

Result<std::int64_t> parseInt(std::string_view field, std::string_view raw) {
  std::string_view s = trimSpace(raw);
  if (s.empty()) return 0;
  std::string_view digits = s;
  if (digits.front() == '+' && digits.size() > 1 && digits[1] != '-') digits.remove_prefix(1);
  std::int64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, v);
  if (digits.empty() || digits.front() == '+' || ec == std::errc::invalid_argument || ptr != end) {
    return Fail(Errorf("{}: invalid integer \"{}\"", field, raw));
  }
  if (ec == std::errc::result_out_of_range) return Fail(Errorf("{}: integer out of range \"{}\"", field, raw));
  return v;
}

// The value of attribute name (matched by local name), empty when absent.
std::string_view attr(const XML_Char** attrs, std::string_view name) {
  std::string_view found;
  for (; attrs != nullptr && *attrs != nullptr; attrs += 2) {
    if (localName(attrs[0]) == name) found = attrs[1];
  }
  return found;
}

struct ExpatDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using ExpatPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ExpatDeleter>;

// One step of a document's element grammar: inside parent, an element with
// this local name enters state child; keepText says its character data is
// collected for the handler.
struct Rule {
  int parent;
  std::string_view name;
  int child;
  bool keepText;
};

constexpr int skipState = -1;
constexpr int rootState = 0;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Error OnStart(int state, const XML_Char** attrs) = 0;
  virtual Error OnEnd(int state, std::string_view text) = 0;
};

// Drives expat over the element grammar: a stack of known states, a depth
// counter below an unknown element, text collected only for kept states.
class XmlReader {
 public:
  XmlReader(std::span<const Rule> rules, Handler& h) : rules_(rules), handler_(h), parser_(XML_ParserCreate(nullptr)) {
    if (!parser_) return;
    XML_SetUserData(parser_.get(), this);
    XML_SetElementHandler(parser_.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser_.get(), onText);
  }

  // A buffer of len bytes to fill and hand to Parse.
  Result<std::span<char>> Buffer(int len) {
    if (!parser_) return Fail(NewError("XML parser: out of memory"));
    void* b = XML_GetBuffer(parser_.get(), len);
    if (b == nullptr) return Fail(syntaxError());
    return std::span<char>(static_cast<char*>(b), static_cast<std::size_t>(len));
  }

  Error Parse(int len, bool final) {
    sinceEvent_ += static_cast<std::size_t>(len);
    if (XML_ParseBuffer(parser_.get(), len, final ? 1 : 0) == XML_STATUS_ERROR) {
      if (err_) return err_;
      return syntaxError();
    }
    // Expat keeps an unfinished token whole in its buffer.
    if (sinceEvent_ > MaxTokenLength) {
      return Errorf("XML error on line {}: no element or text within {} bytes", XML_GetCurrentLineNumber(parser_.get()),
                    MaxTokenLength);
    }
    return {};
  }

 private:
  Error syntaxError() const {
    return Errorf("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(parser_.get()),
                  XML_ErrorString(XML_GetErrorCode(parser_.get())));
  }

  void fail(Error e) {
    if (err_) return;  // the first fault stands; expat may still deliver events before it stops
    err_ = Errorf("XML error on line {}: {}", XML_GetCurrentLineNumber(parser_.get()), e.Message());
    XML_StopParser(parser_.get(), XML_FALSE);
  }

  static void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** attrs) {
    auto* self = static_cast<XmlReader*>(ud);
    self->sinceEvent_ = 0;
    if (self->skipDepth_ > 0) {
      ++self->skipDepth_;
      return;
    }
    int child = skipState;
    bool keep = false;
    if (self->stack_.empty()) {
      child = rootState;
    } else {
      const std::string_view local = localName(name);
      for (const Rule& r : self->rules_) {
        if (r.parent == self->stack_.back() && r.name == local) {
          child = r.child;
          keep = r.keepText;
          break;
        }
      }
    }
    if (child == skipState) {
      self->skipDepth_ = 1;
      return;
    }
    self->stack_.push_back(child);
    self->keepText_ = keep;
    self->text_.clear();
    if (Error e = self->handler_.OnStart(child, attrs)) self->fail(std::move(e));
  }

  static void XMLCALL onEnd(void* ud, const XML_Char*) {
    auto* self = static_cast<XmlReader*>(ud);
    self->sinceEvent_ = 0;
    if (self->skipDepth_ > 0) {
      --self->skipDepth_;
      return;
    }
    const int state = self->stack_.back();
    self->stack_.pop_back();
    Error e = self->handler_.OnEnd(state, self->keepText_ ? std::string_view(self->text_) : std::string_view{});
    self->keepText_ = false;
    self->text_.clear();
    if (e) self->fail(std::move(e));
  }

  static void XMLCALL onText(void* ud, const XML_Char* s, int len) {
    auto* self = static_cast<XmlReader*>(ud);
    self->sinceEvent_ = 0;
    if (!self->keepText_ || self->skipDepth_ != 0) return;
    if (self->text_.size() + static_cast<std::size_t>(len) > MaxTextLength) {
      self->keepText_ = false;
      self->fail(Errorf("text longer than {} bytes", MaxTextLength));
      return;
    }
    self->text_.append(s, static_cast<std::size_t>(len));
  }

  std::span<const Rule> rules_;
  Handler& handler_;
  ExpatPtr parser_;
  std::vector<int> stack_;
  int skipDepth_ = 0;
  bool keepText_ = false;
  std::string text_;
  std::size_t sinceEvent_ = 0;
  Error err_;
};

constexpr int chunk = 256 * 1024;

// Drops the elements the grammar skips before expat sees them: in a
// package list these (dependency lists, file lists, descriptions) are most
// of the bytes and most of the elements, and expat would tokenise every one
// of them only for the reader to ignore it. A small tokenizer follows the
// markup (tags with quoted attribute values, comments, CDATA sections,
// processing instructions) and the same grammar as the reader; a start tag
// is held back until its name is known, and a skipped element is dropped
// whole but for its line breaks, so expat still sees every kept element of
// a well-formed document and reports the same line numbers. Inside a
// dropped element only the nesting of tags is followed, not the rest of
// well-formedness. A document type declaration (whose entities could expand
// to markup) or a UTF-16 document turns the filter off for the rest of the
// document: expat then sees every byte.
using StopTable = std::array<bool, 256>;

constexpr StopTable stops(std::string_view chars) {
  StopTable t{};
  for (const char c : chars) t[static_cast<unsigned char>(c)] = true;
  return t;
}

// Bytes that end a run the skip filter passes over whole; line breaks end
// every run so that a dropped element keeps them.
constexpr StopTable textStops = stops("<\n\r");
constexpr StopTable nameStops = stops(" \t\n\r/>");
constexpr StopTable attrStops = stops(">\"'/\n\r");
constexpr StopTable quoteStops = stops("\"'\n\r");

class SkipFilter {
 public:
  // Longest start tag name held back; a longer one matches no rule, so its
  // element is dropped.
  static constexpr std::size_t MaxName = 256;
  // Bytes Filter may write beyond its input's size: a held start tag.
  static constexpr std::size_t Slack = MaxName + 3;

  explicit SkipFilter(std::span<const Rule> rules) : rules_(rules) {}

  // Filters in into out, which holds at least in.size() + Slack bytes;
  // returns the bytes written.
  std::size_t Filter(std::span<const char> in, char* out) {
    const char* p = in.data();
    const char* const end = p + in.size();
    char* o = out;
    while (p < end) {
      if (tok_ == Tok::Off) {
        std::memcpy(o, p, static_cast<std::size_t>(end - p));
        o += end - p;
        break;
      }
      if (first_) {
        first_ = false;
        const auto b = static_cast<unsigned char>(*p);
        if (b == 0x00 || b == 0xFE || b == 0xFF) {
          tok_ = Tok::Off;
          continue;
        }
      }
      if (const StopTable* stop = stopTable()) {
        const char* q = p;
        while (q < end && !(*stop)[static_cast<unsigned char>(*q)]) ++q;
        if (q != p) {
          if (tok_ == Tok::StartName && held_) {
            addName(std::string_view(p, static_cast<std::size_t>(q - p)));
          } else if (!dropping()) {
            std::memcpy(o, p, static_cast<std::size_t>(q - p));
            o += q - p;
          }
          slash_ = false;
          afterCR_ = false;
          p = q;
          if (p == end) break;
        }
      }
      const char c = *p++;
      o = step(c, o);
      afterCR_ = c == '\r';
    }
    return static_cast<std::size_t>(o - out);
  }

 private:
  enum class Tok { Text, Lt, StartName, Attrs, Quote, EndName, EndRest, Bang, Comment, CData, PI, Off };

  const StopTable* stopTable() const {
    switch (tok_) {
      case Tok::Text:
        return &textStops;
      case Tok::StartName:
      case Tok::EndName:
        return &nameStops;
      case Tok::Attrs:
        return &attrStops;
      case Tok::Quote:
        return &quoteStops;
      default:
        return nullptr;
    }
  }

  // Inside a dropped element, or in the start tag of one.
  bool dropping() const { return skip_ > 0 || dropTag_; }

  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // Writes c unless dropped; of a dropped element's bytes only its line
  // breaks, each as one "\n" (a CR on its own would join a LF after the
  // dropped bytes into one line break).
  char* put(char c, char* o) const {
    if (!dropping()) {
      *o++ = c;
    } else if (c == '\r' || (c == '\n' && !afterCR_)) {
      *o++ = '\n';
    }
    return o;
  }

  void addName(std::string_view part) {
    const std::size_t n = std::min(part.size(), MaxName - nameLen_);
    std::memcpy(name_.data() + nameLen_, part.data(), n);
    nameLen_ += n;
    if (n < part.size()) nameLong_ = true;
  }

  // The start tag's name ended with c: keep the element or drop it, then
  // read c as part of the tag.
  char* nameEnded(char c, char* o) {
    tok_ = Tok::Attrs;
    if (skip_ == 0) {
      if (stack_.empty()) {
        child_ = rootState;
      } else {
        std::string_view local(name_.data(), nameLen_);
        if (const auto colon = local.rfind(':'); colon != std::string_view::npos) local.remove_prefix(colon + 1);
        child_ = skipState;
        for (const Rule& r : rules_) {
          if (r.parent == stack_.back() && r.name == local && !nameLong_) {
            child_ = r.child;
            break;
          }
        }
        // A tag without a name is left for expat to refuse.
        if (child_ == skipState && nameLen_ > 0) {
          dropTag_ = true;
        } else {
          *o++ = '<';
          std::memcpy(o, name_.data(), nameLen_);
          o += nameLen_;
        }
      }
      held_ = false;
    }
    o = put(c, o);
    if (c == '>') {
      startTagEnded(false);
    } else if (c == '/') {
      slash_ = true;
    }
    return o;
  }

  void startTagEnded(bool empty) {
    tok_ = Tok::Text;
    if (dropTag_) {
      dropTag_ = false;
      if (!empty) skip_ = 1;
    } else if (skip_ > 0) {
      if (!empty) ++skip_;
    } else if (!empty) {
      stack_.push_back(child_);
    }
  }

  void endTagEnded() {
    tok_ = Tok::Text;
    if (skip_ > 0) {
      --skip_;
    } else if (!stack_.empty()) {
      stack_.pop_back();
    }
  }

  // Writes "<" and c (unless dropped) for markup that is not a start tag.
  char* markup(char c, Tok next, char* o) {
    if (!dropping()) {
      *o++ = '<';
      *o++ = c;
    }
    tok_ = next;
    return o;
  }

  // Advances the tokenizer over c and writes what expat is to see of it.
  char* step(char c, char* o) {
    if (tok_ == Tok::Lt) return afterLt(c, o);
    if (tok_ == Tok::StartName) {
      if (nameStops[static_cast<unsigned char>(c)]) return nameEnded(c, o);
      if (held_) {
        addName(std::string_view(&c, 1));
      } else if (!dropping()) {
        *o++ = c;
      }
      return o;
    }
    if (tok_ == Tok::Text && c == '<') {
      tok_ = Tok::Lt;
      return o;
    }
    o = put(c, o);
    switch (tok_) {
      case Tok::Attrs:
        if (c == '>') {
          startTagEnded(slash_);
        } else if (c == '"' || c == '\'') {
          tok_ = Tok::Quote;
          quote_ = c;
          slash_ = false;
        } else if (c == '/') {
          slash_ = true;
        } else if (!isSpace(c)) {
          slash_ = false;
        }
        break;
      case Tok::Quote:
        if (c == quote_) tok_ = Tok::Attrs;
        break;
      case Tok::EndName:
        if (c == '>') {
          endTagEnded();
        } else if (isSpace(c)) {
          tok_ = Tok::EndRest;
        }
        break;
      case Tok::EndRest:
        if (c == '>') endTagEnded();
        break;
      case Tok::Bang:
        return afterBang(c, o);
      case Tok::Comment:
      case Tok::CData:
        if (c == '>' && marks_ >= 2) {
          tok_ = Tok::Text;
        } else {
          marks_ = c == (tok_ == Tok::Comment ? '-' : ']') ? marks_ + 1 : 0;
        }
        break;
      case Tok::PI:
        if (c == '>' && prev_ == '?') tok_ = Tok::Text;
        prev_ = c;
        break;
      default:
        break;
    }
    return o;
  }

  char* afterLt(char c, char* o) {
    switch (c) {
      case '/':
        return markup(c, Tok::EndName, o);
      case '!':
        bangLen_ = 0;
        return markup(c, Tok::Bang, o);
      case '?':
        prev_ = 0;
        return markup(c, Tok::PI, o);
      default:
        break;
    }
    nameLen_ = 0;
    nameLong_ = false;
    slash_ = false;
    // Outside the root element (and inside a dropped one) nothing is
    // decided by the name: the tag is written (or dropped) as it comes.
    held_ = skip_ == 0 && !stack_.empty();
    if (!held_ && !dropping()) *o++ = '<';
    tok_ = Tok::StartName;
    return step(c, o);
  }

  char* afterBang(char c, char* o) {
    constexpr std::string_view comment = "--";
    constexpr std::string_view cdata = "[CDATA[";
    bang_[bangLen_++] = c;
    const std::string_view seen(bang_.data(), bangLen_);
    if (seen == comment) {
      tok_ = Tok::Comment;
      marks_ = 0;
    } else if (seen == cdata) {
      tok_ = Tok::CData;
      marks_ = 0;
    } else if (!comment.starts_with(seen) && !cdata.starts_with(seen)) {
      // A declaration: a document type (whose entities expat expands) or
      // markup no element may hold. Inside a dropped element "<!>" keeps
      // the document failing as it would have.
      if (dropping()) {
        *o++ = '<';
        *o++ = '!';
        *o++ = '>';
      }
      tok_ = Tok::Off;
    }
    return o;
  }

  std::span<const Rule> rules_;
  Tok tok_ = Tok::Text;
  bool first_ = true;
  std::vector<int> stack_;
  int child_ = skipState;
  std::size_t skip_ = 0;
  bool dropTag_ = false;
  bool held_ = false;
  std::array<char, MaxName> name_{};
  std::size_t nameLen_ = 0;
  bool nameLong_ = false;
  bool slash_ = false;
  char quote_ = 0;
  std::array<char, 8> bang_{};
  std::size_t bangLen_ = 0;
  char prev_ = 0;
  std::size_t marks_ = 0;
  bool afterCR_ = false;
};

// Feeds a plain document to the reader straight into expat's buffer.
Error pumpPlain(io::Reader& r, XmlReader& x) {
  for (;;) {
    auto buf = x.Buffer(chunk);
    if (!buf) return buf.error();
    auto n = r.Read(*buf);
    if (!n) return n.error();
    if (*n == 0) return x.Parse(0, true);
    TRY(x.Parse(static_cast<int>(*n), false));
  }
}

// An inflate stream for gzip members only. Copy deleted, move not needed.
class GzipStream {
 public:
  GzipStream() { ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK; }
  ~GzipStream() {
    if (ok_) inflateEnd(&zs_);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  bool Ok() const { return ok_; }
  z_stream& Z() { return zs_; }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

Error gzipError(const z_stream& zs, int code) {
  return Errorf("gzip: {}", zs.msg != nullptr ? zs.msg : zError(code));
}

// Inflates r in chunks through the skip filter into expat's buffer.
// Concatenated members are read one after another; input that ends inside
// a member is an unexpected end of input.
Error pumpGzip(io::Reader& r, XmlReader& x, SkipFilter& filter) {
  GzipStream gz;
  if (!gz.Ok()) return NewError("gzip: cannot initialise the decompressor");
  z_stream& zs = gz.Z();
  std::vector<char> in(64 * 1024);
  std::vector<char> out(chunk);
  bool inputDone = false;
  bool memberDone = false;
  bool anyInput = false;
  for (;;) {
    if (zs.avail_in == 0 && !inputDone) {
      auto n = r.Read(in);
      if (!n) return n.error();
      if (*n == 0) {
        inputDone = true;
      } else {
        anyInput = true;
        zs.next_in = reinterpret_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(*n);
      }
    }
    if (zs.avail_in == 0 && inputDone) {
      if (!anyInput) return EndOfInput("gzip: unexpected EOF");
      if (!memberDone) return EndOfInput("gzip: unexpected EOF");
      return x.Parse(0, true);
    }
    if (memberDone) {
      if (inflateReset(&zs) != Z_OK) return gzipError(zs, Z_STREAM_ERROR);
      memberDone = false;
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int ret = inflate(&zs, Z_NO_FLUSH);
    const auto produced = out.size() - zs.avail_out;
    if (ret == Z_STREAM_END) {
      memberDone = true;
    } else if (ret == Z_BUF_ERROR) {
      if (zs.avail_in != 0) return gzipError(zs, ret);
    } else if (ret != Z_OK) {
      return gzipError(zs, ret);
    }
    if (produced == 0) continue;
    auto buf = x.Buffer(static_cast<int>(produced + SkipFilter::Slack));
    if (!buf) return buf.error();
    const std::size_t kept = filter.Filter(std::span<const char>(out.data(), produced), buf->data());
    TRY(x.Parse(static_cast<int>(kept), false));
  }
}

// ---- repomd.xml ----------------------------------------------------------

enum RepoMDState {
  mdRoot = rootState,
  mdRevision,
  mdData,
  mdLocation,
  mdTimestamp,
  mdSize,
  mdCheckSum,
  mdOpenSize,
  mdOpenCheckSum
};

constexpr std::array repoMDRules = {
    Rule{mdRoot, "revision", mdRevision, true},  Rule{mdRoot, "data", mdData, false},
    Rule{mdData, "location", mdLocation, false}, Rule{mdData, "timestamp", mdTimestamp, true},
    Rule{mdData, "size", mdSize, true},          Rule{mdData, "checksum", mdCheckSum, true},
    Rule{mdData, "open-size", mdOpenSize, true}, Rule{mdData, "open-checksum", mdOpenCheckSum, true},
};

class RepoMDHandler final : public Handler {
 public:
  Error OnStart(int state, const XML_Char** attrs) override {
    TextArena& a = md.Arena;
    switch (state) {
      case mdData:
        cur_ = Data{};
        cur_.Type = a.Add(attr(attrs, "type"));
        break;
      case mdLocation:
        cur_.Location.Path = a.Add(attr(attrs, "href"));
        break;
      case mdCheckSum:
        cur_.CheckSum.Type = a.Intern(attr(attrs, "type"));
        break;
      case mdOpenCheckSum:
        cur_.OpenCheckSum.Type = a.Intern(attr(attrs, "type"));
        break;
      default:
        break;
    }
    return {};
  }

  Error OnEnd(int state, std::string_view text) override {
    switch (state) {
      case mdRevision:
        return setInt(md.Revision, "revision", text);
      case mdTimestamp:
        return setInt(cur_.Timestamp, "timestamp", text);
      case mdSize:
        return setInt(cur_.Size, "size", text);
      case mdOpenSize:
        return setInt(cur_.OpenSize, "open-size", text);
      case mdCheckSum:
        cur_.CheckSum.Value = md.Arena.Add(text);
        break;
      case mdOpenCheckSum:
        cur_.OpenCheckSum.Value = md.Arena.Add(text);
        break;
      case mdData:
        md.Data.push_back(cur_);
        break;
      default:
        break;
    }
    return {};
  }

  RepoMD md;

 private:
  static Error setInt(std::int64_t& out, std::string_view field, std::string_view text) {
    auto v = parseInt(field, text);
    if (!v) return v.error();
    out = *v;
    return {};
  }
  Data cur_;
};

// ---- primary.xml ---------------------------------------------------------

enum PrimaryState { pRoot = rootState, pPackage, pName, pArch, pVersion, pCheckSum, pSize, pLocation };

constexpr std::array primaryRules = {
    Rule{pRoot, "package", pPackage, false},      Rule{pPackage, "name", pName, true},
    Rule{pPackage, "arch", pArch, true},          Rule{pPackage, "version", pVersion, true},
    Rule{pPackage, "checksum", pCheckSum, true},  Rule{pPackage, "size", pSize, false},
    Rule{pPackage, "location", pLocation, false},
};

// Reserving from the package count avoids regrowing the record array on
// the way; the count is untrusted, so the reservation is capped.
constexpr std::int64_t maxReserve = 1 << 20;

class PrimaryHandler final : public Handler {
 public:
  Error OnStart(int state, const XML_Char** attrs) override {
    TextArena& a = primary.Arena;
    switch (state) {
      case pRoot: {
        auto n = parseInt("packages", attr(attrs, "packages"));
        if (!n) return n.error();
        primary.PackageCount = *n;
        if (*n > 0) primary.Packages.reserve(static_cast<std::size_t>(std::min(*n, maxReserve)));
        break;
      }
      case pPackage:
        cur_ = Package{};
        cur_.Type = a.Intern(attr(attrs, "type"));
        break;
      case pVersion:
        cur_.Version.Epoch = a.Intern(attr(attrs, "epoch"));
        cur_.Version.Version = a.Add(attr(attrs, "ver"));
        cur_.Version.Release = a.Add(attr(attrs, "rel"));
        break;
      case pCheckSum:
        cur_.CheckSum.Type = a.Intern(attr(attrs, "type"));
        break;
      case pSize: {
        auto pkg = parseInt("package", attr(attrs, "package"));
        if (!pkg) return pkg.error();
        auto inst = parseInt("installed", attr(attrs, "installed"));
        if (!inst) return inst.error();
        cur_.Size = PackageSize{*pkg, *inst};
        break;
      }
      case pLocation:
        cur_.Location.Path = a.Add(attr(attrs, "href"));
        break;
      default:
        break;
    }
    return {};
  }

  Error OnEnd(int state, std::string_view text) override {
    TextArena& a = primary.Arena;
    switch (state) {
      case pName:
        cur_.Name = a.Add(text);
        break;
      case pArch:
        cur_.Arch = a.Intern(text);
        break;
      case pVersion:
        cur_.Version.Text = a.Add(text);
        break;
      case pCheckSum:
        cur_.CheckSum.Value = a.Add(text);
        break;
      case pPackage:
        if (primary.Packages.size() >= MaxPackages) return Errorf("more than {} packages", MaxPackages);
        primary.Packages.push_back(cur_);
        break;
      default:
        break;
    }
    if (a.Allocated() > MaxTextTotal) return Errorf("texts longer than {} bytes in all", MaxTextTotal);
    return {};
  }

  Primary primary;

 private:
  Package cur_;
};

template <typename Parse>
auto parseFile(const std::string& filename, Parse parse) -> decltype(parse(std::declval<io::Reader&>())) {
  auto f = os::File::Open(filename);
  if (!f) return Fail(f.error());
  return parse(*f);
}

}  // namespace

Result<RepoMD> ParseRepoMD(io::Reader& r) {
  RepoMDHandler h;
  XmlReader x(repoMDRules, h);
  if (Error e = pumpPlain(r, x)) return Fail(std::move(e));
  for (const Data& d : h.md.Data) h.md.TypeMap.insert_or_assign(d.Type, d);
  return std::move(h.md);
}

Result<RepoMD> ParseRepoMDFile(const std::string& filename) {
  return parseFile(filename, [](io::Reader& r) { return ParseRepoMD(r); });
}

Result<Primary> ParsePrimary(io::Reader& r) {
  PrimaryHandler h;
  XmlReader x(primaryRules, h);
  SkipFilter filter(primaryRules);
  if (Error e = pumpGzip(r, x, filter)) return Fail(std::move(e));
  return std::move(h.primary);
}

Result<Primary> ParsePrimaryFile(const std::string& filename) {
  return parseFile(filename, [](io::Reader& r) { return ParsePrimary(r); });
}

// ---- versions ------------------------------------------------------------

void Package::SplitVersionText() {
  if (Version.Version.empty() && !Version.Text.empty()) {
    std::string_view text = Version.Text;
    const auto dash = text.find('-');
    Version.Version = text.substr(0, dash);
    if (dash != std::string_view::npos) {
      std::string_view rest = text.substr(dash + 1);
      Version.Release = rest.substr(0, rest.find('-'));
    }
  }
}

rpmutils::NEVRA Package::NEVRA() const {
  Package split = *this;
  split.SplitVersionText();
  return rpmutils::NEVRA{std::string(Name), std::string(split.Version.Epoch), std::string(split.Version.Version),
                         std::string(split.Version.Release), std::string(Arch)};
}

std::vector<Package> NewestRecords(const Primary& p) {
  using Key = std::array<std::string_view, 5>;
  struct Entry {
    Package record;
    rpmutils::NEVRA nevra;
  };
  std::map<Key, Entry> byNEVRA;
  std::unordered_map<std::string_view, std::vector<Key>> byName;
  std::vector<std::string_view> names;
  for (const Package& original : p.Packages) {
    Package copy = original;
    copy.SplitVersionText();
    rpmutils::NEVRA n = copy.NEVRA();
    const Key key{copy.Name, copy.Version.Epoch, copy.Version.Version, copy.Version.Release, copy.Arch};
    byNEVRA.insert_or_assign(key, Entry{copy, std::move(n)});
    auto [it, added] = byName.try_emplace(copy.Name);
    if (added) names.push_back(copy.Name);
    it->second.push_back(key);
  }
  std::vector<Package> result;
  for (const std::string_view name : names) {
    std::vector<Key>& keys = byName[name];
    auto nevraOf = [&](const Key& k) -> const rpmutils::NEVRA& { return byNEVRA.at(k).nevra; };
    // stable_sort stays within bounds even when versions from the list
    // break the strict weak order that std::sort relies on.
    std::stable_sort(keys.begin(), keys.end(),
                     [&](const Key& a, const Key& b) { return rpmutils::NEVRAcmp(nevraOf(a), nevraOf(b)) < 0; });
    const rpmutils::NEVRA& newest = nevraOf(keys.back());
    std::set<Key> taken;
    for (const Key& k : keys) {
      if (rpmutils::NEVRAcmp(nevraOf(k), newest) == 0 && taken.insert(k).second) result.push_back(byNEVRA.at(k).record);
    }
  }
  return result;
}

}  // namespace kavrel::repomd
