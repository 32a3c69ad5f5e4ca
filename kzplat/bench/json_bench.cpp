// JSON through GenericMap beside rapidjson's DOM alone, on a statistics-like
// document of about 10 KB (nested objects, arrays of numbers and texts).
#include <benchmark/benchmark.h>

#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "kzplat/src/GenericMap.h"

namespace {

// Builds one fixed JSON text and measures parsing it and writing it back, through GenericMap and
// through rapidjson. benchStream yields the object for one media stream, and benchDocument joins
// 28 of them into a document that is built on first use and then shared, so the benchmarks work on
// identical bytes. The parse benchmarks create and destroy their result inside the timed loop; the
// serialise ones parse once beforehand. Throughput counts JSON bytes read or written.
std::string benchStream(int index, bool video) {
  const std::string i = std::to_string(index);
  std::string s = "{\"ssrc\":" + std::to_string(305419896 + index * 7919) + ",\"codec\":\"" +
                  (video ? "H264" : "opus") + "\",\"mid\":\"" + i + "\",\"bitrateKbps\":" +
                  std::to_string(300 + index * 37) + ",\"packets\":" +
                  std::to_string(1234567 + index) + ",\"lost\":" + std::to_string(index * 3) +
                  ",\"lossRate\":0.0" + std::to_string(index + 1) + ",\"jitterMs\":" +
                  std::to_string(index) + ".25,\"rttMs\":41.5,\"active\":true";
  if (video) {
    s += ",\"resolution\":{\"width\":1280,\"height\":720,\"fps\":29.97}";
  }
  s += ",\"history\":[";
  for (int k = 0; k < 16; ++k) s += (k ? "," : "") + std::to_string(1000 + k * 13 + index);
  s += "],\"levels\":[";
  // The std::string wrapper is needed: both operands of the first + would otherwise be character
  // pointers, which cannot be added. The values run 0.5, 0.16, 0.27 up to 0.82 as k goes from 0 to
  // 7.
  for (int k = 0; k < 8; ++k) s += std::string(k ? "," : "") + "0." + std::to_string(k * 11 + 5);
  s += "],\"tags\":[\"primary\",\"track-" + i + "\",\"layer " + i + "\"]}";
  return s;
}

const std::string& benchDocument() {
  static const std::string document = [] {
    std::string d = "{\"version\":3,\"session\":\"f3b2c1d0-9e8f-4a7b-8c6d-5e4f3a2b1c0d\","
                    "\"timestampMs\":1718000000123,\"cpu\":{\"process\":12.5,\"system\":37.25},"
                    "\"audio\":{\"send\":[";
    for (int i = 0; i < 8; ++i) d += (i ? "," : "") + benchStream(i, false);
    d += "],\"recv\":[";
    // Indexes carry on from the previous array, which keeps ssrc and mid distinct across the
    // streams; the comma test therefore compares with the first index of the run, 8 here, instead
    // of zero.
    for (int i = 8; i < 16; ++i) d += (i > 8 ? "," : "") + benchStream(i, false);
    d += "]},\"video\":{\"send\":[";
    for (int i = 16; i < 22; ++i) d += (i > 16 ? "," : "") + benchStream(i, true);
    d += "],\"recv\":[";
    for (int i = 22; i < 28; ++i) d += (i > 22 ? "," : "") + benchStream(i, true);
    d += "]},\"network\":{\"type\":\"udp\",\"relay\":false,\"candidates\":["
         "\"192.0.2.10:50000 host\",\"198.51.100.7:61000 srflx\",\"203.0.113.5:3478 relay\"],"
         "\"bandwidthKbps\":[2500,2400,2600,2550,2450]}}";
    return d;
  }();
  return document;
}

void BM_GenericMapParse(benchmark::State& state) {
  const std::string& json = benchDocument();
  for (auto _ : state) {
    KZPLAT::GenericMap map = KZPLAT::jsonToGenericMap(json);
    benchmark::DoNotOptimize(map);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * json.size());
  state.counters["document_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_GenericMapParse);

void BM_GenericMapSerialise(benchmark::State& state) {
  const KZPLAT::GenericMap map = KZPLAT::jsonToGenericMap(benchDocument());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = KZPLAT::genericMapToJson(map);
    // The size from the last pass stands for all of them, as the const map is the same each time.
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_GenericMapSerialise);

void BM_RapidjsonDomParse(benchmark::State& state) {
  const std::string& json = benchDocument();
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(json.data(), json.size());
    benchmark::DoNotOptimize(document.HasParseError());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * json.size());
}
BENCHMARK(BM_RapidjsonDomParse);

void BM_RapidjsonDomParseIterative(benchmark::State& state) {
  const std::string& json = benchDocument();
  for (auto _ : state) {
    rapidjson::Document document;
    // This flag makes rapidjson keep its nesting state on a stack of its own instead of recursing,
    // so a deep document does not use up the call stack.
    document.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
    benchmark::DoNotOptimize(document.HasParseError());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * json.size());
}
BENCHMARK(BM_RapidjsonDomParseIterative);

void BM_RapidjsonDomSerialise(benchmark::State& state) {
  rapidjson::Document document;
  document.Parse(benchDocument().data(), benchDocument().size());
  size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    // Copies the buffer so that the result is an owned std::string, as genericMapToJson gives; the
    // copy and the fresh buffer are part of the measured cost.
    std::string json(buffer.GetString(), buffer.GetSize());
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RapidjsonDomSerialise);

}  // namespace
