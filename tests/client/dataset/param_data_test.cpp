// The ParamData stream: every kind of value and direction saved and loaded back through a
// dataset, the exact bytes of a small list, and streams that are refused whole.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "client/dataset/param_data.h"
#include "client/dataset/telvo_query.h"

namespace telvo::client {
namespace {
using namespace telvo::protocol;

// The eight markers each get a different setter. "n" gets only a data type, so its value stays
// null, and "out" gets only a direction. Writing and then reading back through a stream must
// reproduce the name, type, direction and value of every one.
TEST(ParamDataTest, EveryValueKindRoundTripsThroughADataset) {
  TTelvoQuery source;
  source.SQL().Add("select :s, :i, :f, :b, :d, :n, :blob, :out");
  source.ParamByName("s").SetAsString("text; with \xc3\xa9");
  source.ParamByName("i").SetAsInteger(std::numeric_limits<int64_t>::min());
  source.ParamByName("f").SetAsFloat(0.1 + 0.2);
  source.ParamByName("b").SetAsBoolean(true);
  source.ParamByName("d").SetAsDateTime(45351.5);
  source.ParamByName("n").SetDataType(TFieldType::ftCurrency);
  source.ParamByName("blob").SetAsBlob(std::string("\0\xff", 2));
  source.ParamByName("out").SetParamType(TParamType::ptOutput);
  TMemoryStream stream;
  source.WriteParamData(stream);

  TTelvoQuery target;
  // The target already holds one parameter. The count of eight checked below, not nine, shows that
  // reading replaces the list instead of appending to it.
  target.Params().CreateParam(TFieldType::ftString, "old", TParamType::ptInput);
  stream.Seek(0, TStream::soFromBeginning);
  target.ReadParamData(stream);
  ASSERT_EQ(target.Params().Count(), 8);
  for (int i = 0; i < 8; ++i) {
    const TParam& a = source.Params().Items(i);
    const TParam& b = target.Params().Items(i);
    EXPECT_EQ(b.Name(), a.Name());
    EXPECT_EQ(b.DataType(), a.DataType()) << a.Name();
    EXPECT_EQ(b.ParamType(), a.ParamType()) << a.Name();
    EXPECT_EQ(b.Value(), a.Value()) << a.Name();
  }
  // Compares the double exactly: 0.1 + 0.2 is 0.30000000000000004, not 0.3, so a text form with
  // fewer digits would fail here.
  EXPECT_EQ(std::get<double>(target.ParamByName("f").Value()), 0.1 + 0.2);
}

TEST(ParamDataTest, BytesOfASmallList) {
  TParams params;
  params.CreateParam(TFieldType::ftInteger, "A", TParamType::ptInput).SetAsInteger(-2);
  params.CreateParam(TFieldType::ftString, "B", TParamType::ptOutput);
  TMemoryStream stream;
  WriteParamData(stream, params);
  // The length is given explicitly because the literal holds NUL bytes, which would otherwise end
  // the string at the first "\0". The pieces add up to 5 + 4 + 4 + 1 + 3 + 8 + 4 + 1 + 3 = 33
  // bytes.
  const std::string expected(
      "TPRM\x01" "\x02\0\0\0"
      "\x01\0\0\0" "A" "\x03" "\x01" "\x02" "\xfe\xff\xff\xff\xff\xff\xff\xff"
      "\x01\0\0\0" "B" "\x01" "\x02" "\x00",
      5 + 4 + 4 + 1 + 3 + 8 + 4 + 1 + 3);
  EXPECT_EQ(stream.Bytes(), expected);
}

struct BadCase {
  const char* what;
  std::string bytes;
};

// Each stream is malformed in the way its first field names, and each is built with an explicit
// length so its NUL bytes stay in. "\x7f" and "A" are separate literals because a hex escape would
// otherwise swallow the hex digit A.
const BadCase kBadCases[] = {
    {"empty", ""},
    {"wrong magic", std::string("TPRX\x01\0\0\0\0", 9)},
    {"later version", std::string("TPRM\x02\0\0\0\0", 9)},
    {"count beyond the data", std::string("TPRM\x01\x05\0\0\0", 9)},
    {"name longer than the data", std::string("TPRM\x01\x01\0\0\0\xff\xff\xff\x7f" "A", 14)},
    {"unknown value kind", std::string("TPRM\x01\x01\0\0\0\x01\0\0\0" "A\x01\x01\x09", 17)},
    {"unknown data type", std::string("TPRM\x01\x01\0\0\0\x01\0\0\0" "A\x63\x01\x00", 17)},
};

class ParamDataRefusedTest : public ::testing::TestWithParam<BadCase> {};

// The list starts with one entry, "kept". After the throw it must still hold exactly that entry,
// so a refused stream may not clear or half-fill the list.
TEST_P(ParamDataRefusedTest, LeavesTheListAlone) {
  TParams params;
  params.CreateParam(TFieldType::ftString, "kept", TParamType::ptInput);
  TMemoryStream stream(GetParam().bytes);
  EXPECT_THROW(ReadParamData(stream, params), EParamDataError) << GetParam().what;
  ASSERT_EQ(params.Count(), 1);
  EXPECT_EQ(params.Items(0).Name(), "kept");
}

INSTANTIATE_TEST_SUITE_P(Cases, ParamDataRefusedTest, ::testing::ValuesIn(kBadCases));

}  // namespace
}  // namespace telvo::client
