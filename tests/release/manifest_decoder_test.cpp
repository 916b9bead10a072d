/*
 * Tests the streaming manifest decoder by passing JSON bodies through a reader callable in chunks
 * of chosen sizes and comparing the entries, or the start of the error message, against a table of
 * cases. ChunkReader hands out a body a few bytes per call and counts them, decodeInSteps plugs it
 * into decodeManifest, and describe renders a result for assertion output. Every table case runs
 * at three chunk sizes, so no outcome may depend on where reads split the input. Other tests check
 * that nothing past the document is read, that read errors pass through unchanged, that
 * feed/feed/finish agrees at every split point, that deep nesting survives, and that entry and
 * byte limits hold.
 */
#include "release/manifest_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "release/manifest.h"

namespace tovin {
namespace {

// Reads `body` at most `step` bytes a call and counts what it handed out, so a test can
// see how far the decoder read.
struct ChunkReader {
  // The whole input; bytes from handedOut onward are still to be handed out.
  std::string_view body;
  // Upper bound on the bytes one call returns, whatever room the decoder offers.
  size_t step;
  // Bytes handed out so far, which is also the offset of the next byte to copy.
  size_t handedOut = 0;

  // Copies the next piece into buffer and returns its length; once the body is used up it returns
  // 0, which the decoder takes as the end of input (the empty-body cases report "EOF").
  Result<size_t> operator()(char* buffer, size_t size) {
    // Example: a 10-byte body, step 3, handedOut 9 and a 4096-byte buffer give min(4096, 3, 1) =
    // 1, then 0 on the next call.
    const size_t n = std::min({size, step, body.size() - handedOut});
    std::memcpy(buffer, body.data() + handedOut, n);
    handedOut += n;
    return n;
  }
};

// When handedOut is non-null it receives how many bytes the decoder asked for, so a test can see
// where reading stopped.
Result<Manifest> decodeInSteps(std::string_view body, size_t step, size_t* handedOut = nullptr) {
  ChunkReader reader{body, step};
  // std::ref makes the decoder call this reader object rather than a copy, so reader.handedOut
  // reflects every read once decoding returns.
  Result<Manifest> result = decodeManifest(std::ref(reader));
  if (handedOut) *handedOut = reader.handedOut;
  return result;
}

// Text for assertion messages: the error, or each entry as [path|hash], so a mismatch shows what
// was decoded.
std::string describe(const Result<Manifest>& result) {
  if (!result.ok()) return "error: " + result.error().message();
  std::string text = "entries:";
  for (const FileEntry& e : *result) text += " [" + e.Path + "|" + e.Hash + "]";
  return text;
}

// U+FFFD, the replacement character, encoded in UTF-8 as three bytes; expected wherever the
// decoder replaces a lone surrogate or an invalid byte.
const std::string kFFFD = "\xEF\xBF\xBD";

// One row of the table: entries is compared only when error is empty.
struct Case {
  const char* name;
  std::string body;
  Manifest entries;
  // The expected error's beginning; empty when the body decodes.
  std::string error;
};

// Grouped as bodies that decode, type mismatches, syntax errors, and ends of input. An error
// string containing "offset" is matched as a prefix; any other must equal the whole message.
const Case kCases[] = {
    // Shapes that decode.
    {"empty array", "[]", {}, ""},
    {"null document", "null", {}, ""},
    {"blanks before the document", " \t\r\n [ ]", {}, ""},
    {"entries in order, duplicates kept",
     R"([{"path":"linux/tovin","hash":"ab"},{"path":"b","hash":"cd"},{"path":"linux/tovin","hash":"ab"}])",
     {{"linux/tovin", "ab"}, {"b", "cd"}, {"linux/tovin", "ab"}},
     ""},
    {"null element gives an empty entry", R"([null, {"path":"a"}])", {{"", ""}, {"a", ""}}, ""},
    {"missing members stay empty", R"([{"hash":"h"},{}])", {{"", "h"}, {"", ""}}, ""},
    {"other members of any kind passed over",
     R"([{"size":12,"meta":{"a":[1,{"b":null}],"path":7},"path":"p","date":"x","ok":true,"hash":"h","n":null}])",
     {{"p", "h"}},
     ""},
    {"names in another letter case", R"([{"PATH":"a","Hash":"b"}])", {{"a", "b"}}, ""},
    {"escapes in names undone first", R"([{"pa\u0074h":"a","\u0048ASH":"b"}])", {{"a", "b"}}, ""},
    {"long s folds to s, escaped or not",
     "[{\"ha\\u017fh\":\"a\"},{\"HA\xC5\xBFH\":\"b\"}]",
     {{"", "a"}, {"", "b"}},
     ""},
    {"names that only look alike do not match",
     "[{\"path "
     "\":\"a\",\"pat\":\"b\",\"P\xD0\x90TH\":\"c\",\"hashhash\":\"d\",\"pa\\u0000th\":\"e\"}]",
     {{"", ""}},
     ""},
    {"null member keeps the earlier value",
     R"([{"path":"a","path":null,"hash":null}])",
     {{"a", ""}},
     ""},
    {"later member wins, also in another case",
     R"([{"path":"a","PATH":"b","hash":"1","hash":"2"}])",
     {{"b", "2"}},
     ""},
    {"string escapes",
     R"([{"path":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"}])",
     {{"\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80", ""}},
     ""},
    {"lone surrogates become U+FFFD",
     R"([{"path":"\ud800","hash":"\udc00x"},{"path":"\ud800\u0041","hash":"\ud800\ud800\udc00"}])",
     {{kFFFD, kFFFD + "x"}, {kFFFD + "A", kFFFD + "\xF0\x90\x80\x80"}},
     ""},
    {"escaped NUL kept", R"([{"path":"a\u0000b"}])", {{std::string("a\0b", 3), ""}}, ""},
    {"each byte of invalid UTF-8 becomes U+FFFD",
     "[{\"path\":\"a\xFF"
     "b\",\"hash\":\"\xE2\x82\"},{\"path\":\"\xC0\xAF\",\"hash\":\"\xED\xA0\x80\"},"
     "{\"path\":\"\xF4\x90\x80\x80\"}]",
     {{"a" + kFFFD + "b", kFFFD + kFFFD},
      {kFFFD + kFFFD, kFFFD + kFFFD + kFFFD},
      {kFFFD + kFFFD + kFFFD + kFFFD, ""}},
     ""},
    {"well-formed UTF-8 kept",
     "[{\"path\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\"}]",
     {{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD", ""}},
     ""},
    {"text after the array ignored", "[{\"path\":\"a\"}]]] not json \x01 {", {{"a", ""}}, ""},
    {"text after null ignored", "null, whatever", {}, ""},

    // Type mismatches: the whole manifest refused, the first in document order reported.
    {"object document",
     R"({"path":"a","hash":"b"})",
     {},
     "type mismatch at offset 0: the manifest must be an array, not an object"},
    {"string document",
     R"("[]")",
     {},
     "type mismatch at offset 0: the manifest must be an array, not a string"},
    {"number document",
     "  123",
     {},
     "type mismatch at offset 2: the manifest must be an array, not a number"},
    {"number document cut short by a letter", "12x", {}, "type mismatch at offset 0"},
    {"true document",
     "true",
     {},
     "type mismatch at offset 0: the manifest must be an array, not true"},
    {"string element",
     R"([{"path":"a"},"b"])",
     {},
     "type mismatch at offset 14: an element of the manifest must be an object, not a string"},
    {"number element", "[1]", {}, "type mismatch at offset 1"},
    {"array element", "[[]]", {}, "type mismatch at offset 1"},
    {"false element", "[false]", {}, "type mismatch at offset 1"},
    {"number path",
     R"([{"path":1}])",
     {},
     "type mismatch at offset 9: the member \"path\" must be a string, not a number"},
    {"object hash",
     R"([{"Hash":{"a":1}}])",
     {},
     "type mismatch at offset 9: the member \"hash\" must be a string, not an object"},
    {"array path", R"([{"path":[]}])", {}, "type mismatch at offset 9"},
    {"first mismatch in document order",
     R"([{"path":"a"},{"hash":true},{"path":2},3])",
     {},
     "type mismatch at offset 22: the member \"hash\" must be a string, not true"},

    // Syntax errors win over mismatches and stop at once.
    {"syntax error after a mismatch",
     R"([{"path":1},{"hash":x}])",
     {},
     "syntax error at offset 20"},
    {"byte-order mark", "\xEF\xBB\xBF[]", {}, "syntax error at offset 0"},
    {"garbage document",
     "x",
     {},
     "syntax error at offset 0: unexpected 'x' where a value should begin"},
    {"empty slot", "[,]", {}, "syntax error at offset 1"},
    {"trailing comma in array", "[{},]", {}, "syntax error at offset 4"},
    {"trailing comma in object", R"([{"path":"a",}])", {}, "syntax error at offset 13"},
    {"missing colon",
     R"([{"path" "a"}])",
     {},
     "syntax error at offset 9: unexpected '\"' after a member name, expected ':'"},
    {"unquoted name", R"([{path:"a"}])", {}, "syntax error at offset 2"},
    {"control character in a string",
     "[{\"path\":\"a\tb\"}]",
     {},
     "syntax error at offset 11: control character byte 0x09 inside a string must be escaped"},
    {"control character in a passed-over string",
     "[{\"x\":\"\n\"}]",
     {},
     "syntax error at offset 7"},
    {"bad escape", R"(["\q"])", {}, "syntax error at offset 3"},
    {"bad unicode escape", R"([{"path":"\u12g4"}])", {}, "syntax error at offset 14"},
    {"leading zero", "[01]", {}, "syntax error at offset 2"},
    {"lone minus", "[-]", {}, "syntax error at offset 2"},
    {"dot without digits", "[1.e5]", {}, "syntax error at offset 3"},
    {"plus sign", "[+1]", {}, "syntax error at offset 1"},
    {"exponent without digits", "[1e]", {}, "syntax error at offset 3"},
    {"misspelt literal", "[nul]", {}, "syntax error at offset 4"},
    {"wrong closer", "[}", {}, "syntax error at offset 1"},
    {"wrong closer for object", R"([{"a":1])", {}, "syntax error at offset 7"},
    {"missing comma", "[1 2]", {}, "syntax error at offset 3"},

    // The end of input.
    {"empty body", "", {}, "EOF"},
    {"blank body", " \r\n\t ", {}, "EOF"},
    {"cut after the bracket", "[", {}, "unexpected EOF"},
    {"cut inside a string", R"([{"path":"ab)", {}, "unexpected EOF"},
    {"cut inside an escape", R"([{"path":"a\u00)", {}, "unexpected EOF"},
    {"cut after a name", R"([{"path")", {}, "unexpected EOF"},
    {"cut after a mismatch", "[1,", {}, "unexpected EOF"},
    {"cut literal", "nul", {}, "unexpected EOF"},
    {"cut number", "-", {}, "unexpected EOF"},
    {"cut number in array", "[1.", {}, "unexpected EOF"},
    {"whole number at the end", "-0.5e+3", {}, "type mismatch at offset 0"},
};

// Runs each case at 1-byte and 3-byte reads, which split escapes, multi-byte UTF-8 and literals,
// and at one read larger than the body.
TEST(ManifestDecoder, DecodesEveryCaseInAnyChunking) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The +1 keeps the single-read step above zero for the empty body and makes the first read
    // return the whole body.
    for (size_t step : {size_t{1}, size_t{3}, c.body.size() + 1}) {
      SCOPED_TRACE("read step " + std::to_string(step));
      const Result<Manifest> result = decodeInSteps(c.body, step);
      if (c.error.empty()) {
        ASSERT_TRUE(result.ok()) << describe(result);
        EXPECT_EQ(*result, c.entries) << describe(result);
      } else {
        ASSERT_FALSE(result.ok()) << describe(result);
        const std::string& message = result.error().message();
        // Messages with an offset carry further detail after the expected text, so only their
        // beginning is compared.
        EXPECT_EQ(message.substr(0, c.error.size()), c.error) << message;
        // "EOF" and "unexpected EOF" carry no detail and must match exactly, so a longer message
        // starting with the same words fails the case.
        if (c.error.find("offset") == std::string::npos) {
          EXPECT_EQ(message, c.error);
        }
      }
    }
  }
}

// With one byte per read, the decoder must stop asking as soon as the document's last byte
// arrives: after ']', after the fourth letter of null, after a string's closing quote. The results
// are discarded because a string document is a type mismatch; only the count matters.
TEST(ManifestDecoder, ReadsNothingAfterTheDocument) {
  const struct {
    std::string document, rest;
  } cases[] = {{"[]", " trailing"}, {"[{\"path\":\"a\"}]", "]]"}, {"null", "null"}, {"\"s\"", "x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    size_t handedOut = 0;
    (void)decodeInSteps(c.document + c.rest, 1, &handedOut);
    // Any byte of the rest read would push handedOut past the document's size.
    EXPECT_EQ(handedOut, c.document.size());
  }
}

// A reader that returns 9 bytes and then fails: the decoder must report the reader's error
// exactly, not "unexpected EOF" or a wrapped message.
TEST(ManifestDecoder, ReadErrorReturnedUnchanged) {
  int calls = 0;
  const Result<Manifest> result = decodeManifest([&](char* buffer, size_t) -> Result<size_t> {
    // True only on the first call; every later call returns the error.
    if (calls++ == 0) {
      std::memcpy(buffer, "[{\"path\":", 9);
      return size_t{9};
    }
    return Error("read tcp: connection reset by peer");
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "read tcp: connection reset by peer");
}

// The entries must not be told apart by where the input happened to be cut: every
// split point of a document with escapes and multi-byte text gives the same result.
TEST(ManifestDecoder, EverySplitPointGivesTheSameEntries) {
  const std::string body =
      "[{\"PATH\":\"d\\u00e9j\\u00E0/\xC3\xA9t\xC3\xA9\\ud83d\\ude00\xFF\",\"hash\":\"0123\"},"
      "{\"x\":[1.5e-3,{\"y\":\"\\\"\"}],\"ha\xC5\xBFh\":\"h\"}]";
  // The reference result, decoded from a single read.
  const Result<Manifest> whole = decodeInSteps(body, body.size());
  ASSERT_TRUE(whole.ok()) << describe(whole);
  ASSERT_EQ(whole->size(), 2u);
  // Splits from 1 to size-1, so both feeds are non-empty and every byte boundary is tried once.
  for (size_t split = 1; split < body.size(); ++split) {
    // The decoder is driven directly: feed each piece in order, then finish yields the manifest.
    ManifestDecoder decoder;
    ASSERT_TRUE(decoder.feed(std::string_view(body).substr(0, split)).ok());
    ASSERT_TRUE(decoder.feed(std::string_view(body).substr(split)).ok());
    const Result<Manifest> result = decoder.finish();
    ASSERT_TRUE(result.ok()) << "split at " << split;
    EXPECT_EQ(*result, *whole) << "split at " << split;
  }
}

// Nesting is followed without recursion: no depth may exhaust the stack.
TEST(ManifestDecoder, DeepNestingNeverCrashes) {
  // Two million levels, far more than recursive descent could survive on an ordinary stack.
  const size_t depth = 2'000'000;
  const std::string open(depth, '['), close(depth, ']');

  // Only openers: every level is still open when input ends, so the result must be "unexpected
  // EOF". Reads of 64 KiB keep the run short.
  Result<Manifest> cut = decodeInSteps(open, 1 << 16);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "unexpected EOF");

  // The first element is an array at offset 1, so the mismatch is reported even though two million
  // nested levels follow it.
  Result<Manifest> mismatch = decodeInSteps(open + close, 1 << 16);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(
      mismatch.error().message(),
      "type mismatch at offset 1: an element of the manifest must be an object, not an array");

  // Objects nested in a passed-over member: every level is checked, none is kept.
  std::string nested = "[{\"x\":";
  // Each level adds {"k": inside the passed-over member x, null ends the innermost one, and as
  // many } close them all before the path member.
  for (size_t i = 0; i < depth; ++i) nested += "{\"k\":";
  nested += "null";
  nested.append(depth, '}');
  nested += ",\"path\":\"p\"}]";
  // The path member after the deep skipped value still decodes, and nothing from inside the skip
  // reaches the entries.
  Result<Manifest> skipped = decodeInSteps(nested, 1 << 16);
  ASSERT_TRUE(skipped.ok()) << describe(skipped);
  EXPECT_EQ(*skipped, (Manifest{{"p", ""}}));
}

TEST(ManifestDecoder, RefusesManifestsBeyondItsLimits) {
  std::string many = "[";
  // The loop runs kMaxManifestEntries + 1 times, one empty object beyond the limit, and the last
  // comma becomes the closing bracket.
  for (size_t i = 0; i <= kMaxManifestEntries; ++i) many += "{},";
  many.back() = ']';
  Result<Manifest> tooMany = decodeInSteps(many, 1 << 16);
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.error().message(), "the manifest has more than 1000000 entries");

  // A server that never stops sending: refused once the limit is passed.
  uint64_t sent = 0;
  // A reader that always fills the whole buffer with blanks and never reports an end; blanks
  // before the document are allowed, so only the byte limit can stop it.
  Result<Manifest> endless = decodeManifest([&](char* buffer, size_t size) -> Result<size_t> {
    std::memset(buffer, ' ', size);
    sent += size;
    return size;
  });
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().message(), "the manifest is larger than 256 MiB");
  // The decoder may ask for up to 64 KiB beyond kMaxManifestBytes before refusing, and no more.
  EXPECT_LE(sent, kMaxManifestBytes + (64 << 10));
}

}  // namespace
}  // namespace tovin
