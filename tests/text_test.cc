// Texts, the code page and the literal conversion.

#include <gtest/gtest.h>

#include "common/kamenicky.h"
#include "common/text.h"

namespace fand {
namespace {

// The number in Text<N> is a limit, not a width: fifteen zeros are cut to six, and "00" stays two
// bytes long and differs from its padded form.
TEST(TextTest, AssignmentCutsAndNeverPads) {
  Text<6> account = "000000000000000";
  EXPECT_EQ(account, "000000");
  account = "00";
  EXPECT_EQ(account.size(), 2u);
  EXPECT_EQ(account, "00");
  EXPECT_FALSE(account == "00    ");

  Text<2> two = Text<1>("3");  // a one-character value stays one character
  EXPECT_EQ(two, "3");
  EXPECT_FALSE(two == "3 ");
}

// The first differing byte decides, so "1zzzz" is below "9", and a text sorts before any longer
// one that it begins. As a signed char, 0x80 would be -128 and sort before "z".
TEST(TextTest, OrderIsUnsignedBytes) {
  EXPECT_LT(Text<5>("1zzzz"), "9");
  EXPECT_LT(Text<3>("A"), "a");
  EXPECT_LT(Text<3>("ab"), "abc");
  EXPECT_LT(Text<3>("z"), "\x80");  // Č sorts after every ASCII letter
  EXPECT_LT(Text<1>(" "), "2");
  EXPECT_LT(Text<1>(""), "2");
  EXPECT_FALSE(Text<1>("2") < "2");
}

TEST(TextTest, CopyConcatAndCharacters) {
  // Positions count from 1, and a length past the end is cut: only four characters remain from
  // position 3.
  EXPECT_EQ(Copy("ABCDEF", 3, 10), "CDEF");
  EXPECT_EQ(Copy("ABCDE", 6, 1), "");
  // Position 0 is taken as 1 without shortening the length, so both A and B come back.
  EXPECT_EQ(Copy("ABCDE", 0, 2), "AB");
  EXPECT_EQ(Copy("ABCDE", 2, -1), "");
  EXPECT_EQ(Concat("2", Text<3>("110"), Text<6>("000123")), "2110000123");
  std::string long_text(200, 'x');
  // The 400 bytes are cut to 255.
  EXPECT_EQ(Concat(long_text, long_text).size(), 255u);
  Text<4> t = "abc";
  EXPECT_EQ(t.Char(1), "a");
  // Position 4 is within the capacity but past the three characters held, so it gives an empty
  // text.
  EXPECT_EQ(t.Char(4), "");
}

TEST(TextTest, ConstantsAndCopiesKeepExactlyTheirBytes) {
  // Being constexpr, these cuts are checked while compiling: seven characters become five, then
  // three.
  static constexpr Text<5> kCut = "abcdefg";
  static constexpr Text<3> kCutAgain = kCut;
  static constexpr Text<5> kCopy = kCut;
  static_assert(kCut.view() == "abcde" && kCutAgain.view() == "abc" && kCopy == kCut);
  static_assert(Text<4>().empty());

  WholeText t = std::string(200, 'x');
  t = "ab";  // the 198 bytes after the text are not part of it any more
  WholeText copy = t;
  EXPECT_EQ(copy, "ab");
  const WholeText& same = copy;
  // A self-assignment, which must leave the text as it was.
  copy = same;
  EXPECT_EQ(copy, "ab");
  // Source and target overlap here; clearing the target first would lose the "b".
  copy = copy.view().substr(1);  // from a view into the text itself
  EXPECT_EQ(copy, "b");
  copy = WholeText(std::string(200, 'y'));
  EXPECT_EQ(copy.size(), 200u);
  EXPECT_EQ(copy.view().find_first_not_of('y'), std::string_view::npos);
}

// True needs exactly fifteen characters, all blanks or all zeros. Fourteen, sixteen, none, or a
// blank among zeros give false.
TEST(TextTest, IsBlankOrZero) {
  struct Case {
    std::string text;
    bool expected;
  };
  for (const Case& c : std::initializer_list<Case>{
           {std::string(15, ' '), true},
           {std::string(15, '0'), true},
           {std::string(14, ' '), false},
           {std::string(16, '0'), false},
           {"", false},
           {"0000000 0000000", false},
       }) {
    EXPECT_EQ(IsBlankOrZero(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(TextTest, LiteralsAreKamenicky) {
  EXPECT_EQ("není v BS1206"_k, "nen\xA1 v BS1206");
  EXPECT_EQ("áčířúý"_k, "\xA0\x87\xA1\xA9\xA3\x98");
  // The literal is split after \x98 because "d" and "e" are hex digits and would be read as part
  // of the escape.
  EXPECT_EQ("Příj_výdej"_k,
            "P\xA9\xA1j_v\x98"
            "dej");
}

// All 256 byte values, the zero byte included, must come back unchanged, so no two of them may
// share a character.
TEST(KamenickyTest, EveryByteRoundTripsThroughUtf8) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string utf8 = KamenickyToUtf8(all);
  auto back = Utf8ToKamenicky(utf8);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
}

TEST(KamenickyTest, RefusesWhatHasNoByte) {
  char32_t bad = 0;
  // On refusal the second argument receives the character that has no byte in the code page.
  EXPECT_FALSE(Utf8ToKamenicky("cena 5 €", &bad).has_value());
  EXPECT_EQ(bad, U'€');
  // C3 announces a second byte that is not there; C0 AF spells the slash in two bytes, though it
  // has a form of one.
  EXPECT_FALSE(Utf8ToKamenicky("\xC3").has_value());      // cut sequence
  EXPECT_FALSE(Utf8ToKamenicky("\xC0\xAF").has_value());  // overlong
}

// Folding evens out case but keeps accents, so "Nakup" and "Nákup" stay different names.
TEST(KamenickyTest, FoldMatchesCzechCapitals) {
  EXPECT_EQ(KamenickyFold("SUAU"_k), KamenickyFold("SuAu"_k));
  EXPECT_EQ(KamenickyFold("PŘEVDP"_k), KamenickyFold("PřevDP"_k));
  EXPECT_EQ(KamenickyFold("NÁKUP"_k), "nákup"_k);
  EXPECT_NE(KamenickyFold("Nakup"_k), KamenickyFold("Nákup"_k));
  // Every letter of the code page that has both cases folds to its small one.
  EXPECT_EQ(KamenickyFold("ČĎŤĚĹÍÄÁÉŽÓÚÖÜŠĽÝŘŇŮÔŔΣΦ"_k), "čďťěĺíäáéžóúöüšľýřňůôŕσφ"_k);
  EXPECT_EQ(KamenickyFold("ßαπµτΓΘΩδ"_k), "ßαπµτΓΘΩδ"_k);  // no partner in the code page
}

}  // namespace
}  // namespace fand
