// Cost per cell of turning the service's text into the C types applications
// bind most: the cell is filled from the text (AssignData) and converted into
// the application's buffer (TransformDataToUserBuffer), one million cells per
// iteration. Each conversion runs beside baselines over the same bytes: the
// plain C library routine (strtol, strtod, memcpy) and the fastest standard
// one, std::from_chars (integers, doubles, and each field of a timestamp).
// The Load_ cases time the reader's share alone: a cell loaded from the text
// where it lies (AssignServiceText), as the result readers load theirs.
//
// Counter "ns_per_cell" is the figure to compare (the library prints it
// with an "s" suffix: the value is nanoseconds per cell).
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "conversion/converter.h"

namespace {

// Measures the time to turn one text cell into a C value, by running the converter and simpler
// library routines over the same generated texts. MakeTexts() generates a million texts of one
// kind, and Texts() keeps a set of each kind for the life of the process. The templates and
// helpers Convert, Load, FromCharsDouble and Memcpy hold shared loops, and the BM_ functions pick
// the kind and types or carry a loop of their own. The loops end in Report(), which assumes that
// one iteration handled exactly kCells cells, so a new loop must walk a whole set once per
// iteration.
constexpr std::size_t kCells = 1000000;

// Formats kCells texts of the given kind. A kind that matches no branch gets lower-case words,
// which is how "text" is served, so a misspelt kind yields words and no error.
std::vector<std::string> MakeTexts(const char *kind) {
    // A fixed seed makes a given build generate the same texts in each run, so its figures can be
    // compared.
    std::mt19937_64 random(42);
    std::vector<std::string> texts;
    texts.reserve(kCells);
    char buffer[128];
    for (std::size_t i = 0; i < kCells; ++i) {
        const std::string k = kind;
        if (k == "int") {
            // The cast keeps 32 bits of the draw, so about half the values are negative and most
            // have nine or ten digits.
            std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(random()));
        } else if (k == "double") {
            // Values run from 0 to 99999.999 and are printed with six decimals, so the last three
            // digits are normally zeros, as in "12345.678000".
            std::snprintf(buffer, sizeof buffer, "%.6f", static_cast<double>(random() % 100000000) / 1000.0);
        } else if (k == "decimal") {
            // Whole part and hundredths are drawn apart and joined as text, so the digits never
            // pass through a double. "%02d" keeps the scale at two: 7 and 5 give "7.05".
            std::snprintf(
                buffer,
                sizeof buffer,
                "%lld.%02d",
                static_cast<long long>(random() % 10000000),
                static_cast<int>(random() % 100));
        } else if (k == "date") {
            // Days stop at 28 so that the date exists in whichever month is drawn; years run from
            // 1970 to 2029.
            std::snprintf(
                buffer,
                sizeof buffer,
                "%04d-%02d-%02d",
                1970 + static_cast<int>(random() % 60),
                1 + static_cast<int>(random() % 12),
                1 + static_cast<int>(random() % 28));
        } else if (k == "timestamp") {
            std::snprintf(
                buffer,
                sizeof buffer,
                "%04d-%02d-%02d %02d:%02d:%02d.%03d",
                1970 + static_cast<int>(random() % 60),
                1 + static_cast<int>(random() % 12),
                1 + static_cast<int>(random() % 28),
                static_cast<int>(random() % 24),
                static_cast<int>(random() % 60),
                static_cast<int>(random() % 60),
                static_cast<int>(random() % 1000));
        } else if (k == "utf8") {
            // Names and short descriptions in other scripts: 8 to 40 characters, each of one to
            // four UTF-8 bytes (U+0061, U+00E9, U+20AC, U+8A9E, U+1F600).
            static const char *const kCharacters[] = {
                "a", "\xC3\xA9", "\xE2\x82\xAC", "\xE8\xAA\x9E", "\xF0\x9F\x98\x80"};
            // Built as a string because 40 characters of four bytes make 160 bytes, more than the
            // 128 of buffer. The continue below skips the shared append, which would add the stale
            // contents of buffer.
            std::string text;
            const int length = 8 + static_cast<int>(random() % 33);
            for (int j = 0; j < length; ++j)
                text += kCharacters[random() % 5];
            texts.push_back(std::move(text));
            continue;
        } else {
            // Text of 8 to 40 characters, as names and short descriptions are.
            const int length = 8 + static_cast<int>(random() % 33);
            for (int j = 0; j < length; ++j)
                buffer[j] = static_cast<char>('a' + random() % 26);
            buffer[length] = '\0';
        }
        texts.emplace_back(buffer);
    }
    return texts;
}

// Returns the shared set for a kind. The first call builds all seven sets, whichever kind is asked
// for, so it is slow and the memory stays in use. Callers must fetch their set before the timed
// loop; later calls, including the library's repeated runs of one benchmark, only pick a
// reference.
const std::vector<std::string> &Texts(const char *kind) {
    static const std::vector<std::string> ints = MakeTexts("int");
    static const std::vector<std::string> doubles = MakeTexts("double");
    static const std::vector<std::string> decimals = MakeTexts("decimal");
    static const std::vector<std::string> dates = MakeTexts("date");
    static const std::vector<std::string> timestamps = MakeTexts("timestamp");
    static const std::vector<std::string> words = MakeTexts("text");
    static const std::vector<std::string> utf8 = MakeTexts("utf8");
    const std::string k = kind;
    if (k == "int")
        return ints;
    if (k == "double")
        return doubles;
    if (k == "decimal")
        return decimals;
    if (k == "date")
        return dates;
    if (k == "timestamp")
        return timestamps;
    if (k == "utf8")
        return utf8;
    return words;
}

void Report(benchmark::State &state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCells));
    // kIsRate divides the value by the elapsed seconds and kInvert turns the result over, leaving
    // seconds divided by billions of cells, which is nanoseconds per cell. Ten iterations in 0.2
    // s: 10 * 1000000 * 1e-9 = 0.01, divided by 0.2 is 0.05, inverted is 20 ns.
    state.counters["ns_per_cell"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kCells) * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Fills a cell of `sql_type` from each text and converts it into `c_type`.
template <typename Out>
void Convert(benchmark::State &state, const char *kind, SQLSMALLINT sql_type, SQLSMALLINT c_type) {
    const auto &texts = Texts(kind);
    // One cell serves the whole run, as a column's cell is refilled row after row, so building it
    // is not timed.
    ColumnW cell;
    BuildDataColumn(cell, sql_type, false);
    // Out sets only the size and alignment of the buffer; c_type selects the conversion, so the
    // two must agree. With char this is 64 bytes, enough for the longest word of 40 characters and
    // a terminator.
    Out out[64];
    SQLLEN indicator = 0;
    for (auto _ : state) {
        for (const std::string &text : texts) {
            AssignData(cell, text, true);
            // A new context for each cell keeps anything left by one conversion from reaching the
            // next; filling it in is part of the measured cost.
            ConversionContext context;
            context.target_type = c_type;
            context.buffer = out;
            // The length is in bytes, not in elements of Out.
            context.buffer_length = sizeof out;
            context.indicator = &indicator;
            benchmark::DoNotOptimize(TransformDataToUserBuffer(cell, context));
            benchmark::ClobberMemory();
        }
    }
    Report(state);
}

// Loads a cell of `sql_type` from each text as a result reader does.
void Load(benchmark::State &state, const char *kind, SQLSMALLINT sql_type) {
    const auto &texts = Texts(kind);
    ColumnW cell;
    BuildDataColumn(cell, sql_type, false);
    // Declared outside the loops so that any capacity it gains can be reused from cell to cell.
    std::string scratch;
    for (auto _ : state) {
        for (const std::string &text : texts) {
            // Convert() fills its cell through AssignData, a different call, so subtracting a
            // Load_ figure from a Convert_ figure does not give the cost of the conversion alone.
            AssignServiceText(cell, text, scratch);
            benchmark::ClobberMemory();
        }
    }
    Report(state);
}

void BM_Convert_SLong(benchmark::State &state) {
    Convert<int>(state, "int", SQL_INTEGER, SQL_C_SLONG);
}
void BM_Baseline_strtol(benchmark::State &state) {
    const auto &texts = Texts("int");
    for (auto _ : state) {
        for (const std::string &text : texts) {
            // strtol finds the end of the number by the terminator, hence c_str(). The texts were
            // printed from int values, so narrowing the long loses nothing.
            int value = static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
            benchmark::DoNotOptimize(value);
        }
    }
    Report(state);
}

void BM_Baseline_from_chars_int(benchmark::State &state) {
    const auto &texts = Texts("int");
    for (auto _ : state) {
        for (const std::string &text : texts) {
            int value = 0;
            // Takes an explicit range and needs no terminator. The error result is ignored because
            // the generated texts are valid int values.
            std::from_chars(text.data(), text.data() + text.size(), value);
            benchmark::DoNotOptimize(value);
        }
    }
    Report(state);
}

// Shared by the "double" and "decimal" baselines, which differ only in the digits they parse.
void FromCharsDouble(benchmark::State &state, const char *kind) {
    const auto &texts = Texts(kind);
    for (auto _ : state) {
        for (const std::string &text : texts) {
            double value = 0;
            std::from_chars(text.data(), text.data() + text.size(), value);
            benchmark::DoNotOptimize(value);
        }
    }
    Report(state);
}

void BM_Convert_Double(benchmark::State &state) {
    Convert<double>(state, "double", SQL_DOUBLE, SQL_C_DOUBLE);
}
void BM_Baseline_strtod(benchmark::State &state) {
    const auto &texts = Texts("double");
    for (auto _ : state) {
        for (const std::string &text : texts) {
            double value = std::strtod(text.c_str(), nullptr);
            benchmark::DoNotOptimize(value);
        }
    }
    Report(state);
}

template <typename Out> void Memcpy(benchmark::State &state, const char *kind) {
    const auto &texts = Texts(kind);
    // Larger than the longest text of any kind, 160 bytes for "utf8", with room for the
    // terminator.
    char out[256];
    for (auto _ : state) {
        for (const std::string &text : texts) {
            std::memcpy(out, text.data(), text.size());
            // Ends the copy as a C string, so the baseline delivers the same form of result as a
            // character conversion does.
            out[text.size()] = '\0';
            benchmark::DoNotOptimize(out);
            benchmark::ClobberMemory();
        }
    }
    Report(state);
}

void BM_Baseline_from_chars_double(benchmark::State &state) {
    FromCharsDouble(state, "double");
}

void BM_Convert_Char(benchmark::State &state) {
    Convert<char>(state, "text", SQL_VARCHAR, SQL_C_CHAR);
}
// These words are plain ASCII, one byte per character; the multi-byte case is timed separately
// below.
void BM_Convert_WChar(benchmark::State &state) {
    Convert<wchar_t>(state, "text", SQL_VARCHAR, SQL_C_WCHAR);
}
// The wide decoder proper: texts of multi-byte characters, decoded one by one.
void BM_Convert_WChar_Utf8(benchmark::State &state) {
    Convert<wchar_t>(state, "utf8", SQL_VARCHAR, SQL_C_WCHAR);
}
void BM_Baseline_memcpy_text(benchmark::State &state) {
    Memcpy<char>(state, "text");
}

void BM_Convert_Timestamp(benchmark::State &state) {
    Convert<tagTIMESTAMP_STRUCT>(state, "timestamp", SQL_TYPE_TIMESTAMP, SQL_C_TYPE_TIMESTAMP);
}
void BM_Load_Timestamp(benchmark::State &state) {
    Load(state, "timestamp", SQL_TYPE_TIMESTAMP);
}
void BM_Load_Date(benchmark::State &state) {
    Load(state, "date", SQL_TYPE_DATE);
}
void BM_Baseline_memcpy_timestamp(benchmark::State &state) {
    Memcpy<char>(state, "timestamp");
}
void BM_Baseline_strtol_timestamp(benchmark::State &state) {
    // The six fields read with strtol, as a hand-written parse would.
    const auto &texts = Texts("timestamp");
    for (auto _ : state) {
        for (const std::string &text : texts) {
            char *end = nullptr;
            const char *p = text.c_str();
            long sum = 0;
            for (int field = 0; field < 7; ++field) {
                // Seven passes read year to milliseconds, and the sum keeps each result in use:
                // "2024-05-06 07:08:09.123" adds up to 2182. Base 10 is stated so that "08" is not
                // taken as octal.
                sum += std::strtol(p, &end, 10);
                // Steps over the separator; otherwise the '-' before a month would be read as a
                // minus sign. At the terminator the pointer stays put, so it never passes the end
                // of the text.
                p = *end ? end + 1 : end;
            }
            benchmark::DoNotOptimize(sum);
        }
    }
    Report(state);
}

void BM_Baseline_from_chars_timestamp(benchmark::State &state) {
    // The seven fields read with std::from_chars, each separator skipped.
    const auto &texts = Texts("timestamp");
    for (auto _ : state) {
        for (const std::string &text : texts) {
            const char *p = text.data();
            const char *end = p + text.size();
            long sum = 0;
            for (int field = 0; field < 7 && p < end; ++field) {
                int value = 0;
                // ptr is the first character not converted, so it rests on the separator, or on
                // end after the milliseconds.
                p = std::from_chars(p, end, value).ptr;
                sum += value;
                // Nothing past end may be read here, so the position is tested instead of looking
                // for a terminator as the strtol loop does.
                if (p < end)
                    ++p;
            }
            benchmark::DoNotOptimize(sum);
        }
    }
    Report(state);
}

// The target is a scaled integer with precision, scale and sign, while the two decimal baselines
// below stop at a double, which cannot hold most two-digit fractions exactly. They mark the cost
// of parsing, not of equal work.
void BM_Convert_Numeric(benchmark::State &state) {
    Convert<tagSQL_NUMERIC_STRUCT>(state, "decimal", SQL_DECIMAL, SQL_C_NUMERIC);
}
void BM_Baseline_strtod_decimal(benchmark::State &state) {
    const auto &texts = Texts("decimal");
    for (auto _ : state) {
        for (const std::string &text : texts) {
            double value = std::strtod(text.c_str(), nullptr);
            benchmark::DoNotOptimize(value);
        }
    }
    Report(state);
}

void BM_Baseline_from_chars_decimal(benchmark::State &state) {
    FromCharsDouble(state, "decimal");
}

// With a million cells per iteration, the time in milliseconds reads directly as nanoseconds per
// cell: 20 ms is 20 ns. Benchmarks run in the order registered, so each conversion is printed next
// to its baselines.
BENCHMARK(BM_Convert_SLong)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_strtol)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_from_chars_int)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert_Double)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_strtod)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_from_chars_double)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert_Char)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert_WChar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert_WChar_Utf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_memcpy_text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert_Timestamp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_Timestamp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_Date)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_memcpy_timestamp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_strtol_timestamp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_from_chars_timestamp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert_Numeric)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_strtod_decimal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_from_chars_decimal)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
