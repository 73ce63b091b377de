// Number-format rendering per cell: the workbook reader renders every styled
// cell of a sheet, so this is paid once per cell of a 100,000-row import.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "xlsx/number_format.h"

namespace {

// A spread of cell texts as the reader hands them over.
std::vector<std::string> dateCells() {
    std::vector<std::string> cells;
    // Day numbers a week apart with a time of day as the fraction: i = 98 gives 40000 + 686 +
    // 1/97, about 40686.0103. Dividing by 97.0 and not 97 is what keeps the fraction.
    for (int i = 0; i < 1024; ++i) cells.push_back(xlsx::numberText(40000 + i * 7 + (i % 97) / 97.0));
    return cells;
}

std::vector<std::string> amountCells() {
    std::vector<std::string> cells;
    // The remainder scatters the amounts over both signs: i = 0 gives -50000, and i = 13 gives
    // 2944 * 13.37 - 50000 = -10638.72.
    for (int i = 0; i < 1024; ++i) cells.push_back(xlsx::numberText((i * 7919 % 100003) * 13.37 - 50000));
    return cells;
}

void renderParsed(benchmark::State& state, const char* code, const std::vector<std::string>& cells) {
    // Parsed once before the loop, so only rendering is timed.
    auto format = xlsx::NumberFormat::parse(code);
    std::size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the index only because the lists hold exactly 1,024 cells, a power of
        // two; a list of another size needs another mask.
        std::string out = format.render(cells[i++ & 1023], false);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Passes the code as text with every call, so whatever it costs to get from the text to a format
// is included. Set against renderParsed with the same code and cells, the difference is that cost.
void renderByCode(benchmark::State& state, const char* code, const std::vector<std::string>& cells) {
    std::size_t i = 0;
    for (auto _ : state) {
        std::string out = xlsx::renderNumberFormat(cells[i++ & 1023], code, false);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_RenderDate(benchmark::State& state) { renderParsed(state, "yyyy-mm-dd hh:mm:ss", dateCells()); }
void BM_RenderBuiltin14(benchmark::State& state) { renderParsed(state, "mm-dd-yy", dateCells()); }
void BM_RenderAmount(benchmark::State& state) { renderParsed(state, "#,##0.00", amountCells()); }
void BM_RenderGeneral(benchmark::State& state) { renderParsed(state, "General", amountCells()); }
void BM_RenderAmountByCode(benchmark::State& state) { renderByCode(state, "#,##0.00", amountCells()); }
void BM_RenderDateByCode(benchmark::State& state) { renderByCode(state, "mm-dd-yy", dateCells()); }

void BM_ParseAccountingCode(benchmark::State& state) {
    for (auto _ : state) {
        // Four sections parted by semicolons, for positive, negative, zero and text values, with
        // padding, fill and quoted literals among them.
        auto f = xlsx::NumberFormat::parse("_(\"$\"* #,##0.00_);_(\"$\"* \\(#,##0.00\\);_(\"$\"* \"-\"??_);_(@_)");
        benchmark::DoNotOptimize(f);
    }
}

void BM_NumberText(benchmark::State& state) {
    std::vector<double> values;
    // The thirds add digits that never end in decimal, so many texts come out long: i = 1 gives
    // about 55877.3633.
    for (int i = 0; i < 1024; ++i) values.push_back((i * 7919 % 100003) * 13.37 - 50000 + i / 3.0);
    std::size_t i = 0;
    for (auto _ : state) {
        std::string out = xlsx::numberText(values[i++ & 1023]);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_RenderDate);
BENCHMARK(BM_RenderBuiltin14);
BENCHMARK(BM_RenderAmount);
BENCHMARK(BM_RenderGeneral);
BENCHMARK(BM_RenderAmountByCode);
BENCHMARK(BM_RenderDateByCode);
BENCHMARK(BM_ParseAccountingCode);
BENCHMARK(BM_NumberText);

}  // namespace

BENCHMARK_MAIN();
