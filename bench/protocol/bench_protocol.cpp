// Throughput of the text codec on 64 KiB inputs and of the reply writer streaming a result
// of 100,000 rows x 5 short columns, next to the codec alone encoding the same bytes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "protocol/codec.h"
#include "protocol/reply_writer.h"

namespace {

std::string RandomBytes(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void BM_Encode64K(benchmark::State& state) {
  const std::string in = RandomBytes(64 * 1024);
  std::string out;
  for (auto _ : state) {
    out.clear();
    telvo::protocol::AppendBase64Encode(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_Encode64K);

void BM_Decode64K(benchmark::State& state) {
  const std::string enc = telvo::protocol::Base64Encode(RandomBytes(64 * 1024));
  std::string out;
  for (auto _ : state) {
    out.clear();
    telvo::protocol::AppendBase64Decode(enc, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(enc.size()));
}
BENCHMARK(BM_Decode64K);

class CountingSink : public telvo::protocol::ByteSink {
 public:
  std::size_t Write(const char*, std::size_t size) override {
    bytes += size;
    return size;
  }
  bool Connected() const override { return true; }
  std::size_t bytes = 0;
};

// One row of 5 short columns as the server writes it.
const std::string& RowText() {
  static const std::string row = "3;101;5;Alice;4;12.5;17;20240229130509000;1;T;";
  return row;
}
constexpr int kRows = 100000;

void BM_ReplyWriterStream100kRows(benchmark::State& state) {
  for (auto _ : state) {
    CountingSink sink;
    telvo::protocol::ReplyWriter writer(sink);
    writer.SendResult("5;", false);
    for (int i = 0; i < kRows; ++i) writer.SendResult(RowText(), true);
    writer.SendResult("EOF;", false);
    benchmark::DoNotOptimize(sink.bytes);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kRows * int64_t(RowText().size()));
}
BENCHMARK(BM_ReplyWriterStream100kRows)->Unit(benchmark::kMillisecond);

// Baseline: the codec alone over the same plain bytes in one piece.
void BM_CodecAloneSameBytes(benchmark::State& state) {
  std::string all;
  for (int i = 0; i < kRows; ++i) all += RowText();
  std::string out;
  for (auto _ : state) {
    out.clear();
    telvo::protocol::AppendBase64Encode(all, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(all.size()));
}
BENCHMARK(BM_CodecAloneSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
