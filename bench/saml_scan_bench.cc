// bench-deps: quarry_driver
// The SAML sign-in's page scan (ExtractValueFromHtml with SAML_PATTERN) over 1 MiB pages that a
// broken or hostile identity provider could send: one line full of "SAMLResponse" words and no value
// at all, the same line with a value at its very end, and such a line followed by the real form on
// the next line. Each should take a few milliseconds at most; a scan that goes back over the line
// for every word takes minutes. Rate: bytes_per_second over the page.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "auth/saml/saml_html_form.h"

namespace {

constexpr size_t kPageSize = 1 << 20;

// "SAMLResponse " words up to `size` bytes, on one line.
std::string WordLine(size_t size) {
    static const std::string kWord = "SAMLResponse ";
    std::string line;
    line.reserve(size);
    while (line.size() + kWord.size() <= size)
        line += kWord;
    line.append(size - line.size(), 'x');
    return line;
}

const std::string kValue = "PHNhbWxwOlJlc3BvbnNlPg==";

std::string NoValuePage() {
    return WordLine(kPageSize);
}

std::string ValueAtLineEndPage() {
    const std::string tail = "value=\"" + kValue + "\"";
    return WordLine(kPageSize - tail.size()) + tail;
}

std::string FormOnNextLinePage() {
    const std::string form = "\n<input type=\"hidden\" name=\"SAMLResponse\" value=\"" + kValue + "\" />";
    return WordLine(kPageSize - form.size()) + form;
}

void Scan(benchmark::State &state, const std::string &page, const char *expected) {
    for (auto _ : state) {
        std::string found;
        try {
            found = ExtractValueFromHtml(page, SAML_PATTERN);
        } catch (const std::runtime_error &) {
            found = "<none>";
        }
        if (found != expected) {
            state.SkipWithError("wrong answer");
            break;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}

void BM_SamlScanWordsWithoutValue(benchmark::State &state) {
    static const std::string page = NoValuePage();
    Scan(state, page, "<none>");
}

void BM_SamlScanWordsThenValueAtLineEnd(benchmark::State &state) {
    static const std::string page = ValueAtLineEndPage();
    Scan(state, page, kValue.c_str());
}

void BM_SamlScanWordsThenFormOnNextLine(benchmark::State &state) {
    static const std::string page = FormOnNextLinePage();
    Scan(state, page, kValue.c_str());
}

BENCHMARK(BM_SamlScanWordsWithoutValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SamlScanWordsThenValueAtLineEnd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SamlScanWordsThenFormOnNextLine)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
