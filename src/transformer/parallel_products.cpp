#include "transformer/parallel_products.hpp"

#include <algorithm>
#include <vector>

#include "platform/parallel_chunks.hpp"

namespace Trelvik::Core::Quelna {
namespace {

// The products' panels in product and panel order, numbered from 0 across all products.
struct PanelSpan {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};

std::uint64_t panelWork(const PanelProduct& product, std::uint64_t rows) {
    return rows * LinearPanels::kPanelRows * product.weight->inputs();
}

// The ends of consecutive chunks of about equal work over all products' panels, a chunk crossing from
// one product into the next where they meet, so that every thread's share of the chunks holds about
// the same work.
std::vector<std::uint64_t> chunkEnds(std::span<const PanelProduct> products, std::uint64_t rows,
                                     std::uint32_t threads) {
    std::uint64_t panels = 0;
    std::uint64_t work = 0;
    for (const PanelProduct& product : products) {
        panels += product.weight->panels();
        work += product.weight->panels() * panelWork(product, rows);
    }
    const std::uint64_t count = std::min<std::uint64_t>(panels, std::uint64_t{threads} * kChunksPerThread);
    std::vector<std::uint64_t> ends;
    ends.reserve(count);
    std::uint64_t done = 0;
    std::uint64_t panel = 0;
    for (const PanelProduct& product : products) {
        for (std::uint64_t p = 0; p < product.weight->panels(); ++p) {
            done += panelWork(product, rows);
            ++panel;
            // Chunk k ends once the work done reaches work · (k + 1) / count.
            const std::uint64_t k = ends.size() + 1;
            if (done >= work / count * k + work % count * k / count) {
                ends.push_back(panel);
            }
        }
    }
    return ends;
}

// The panels [span.first, span.end) of every product they reach.
void multiplySpan(std::span<const PanelProduct> products, std::uint64_t rows, ValueCheck check,
                  bool fullPrecision, PanelSpan span) {
    std::uint64_t offset = 0;
    for (const PanelProduct& product : products) {
        const std::uint64_t panels = product.weight->panels();
        const std::uint64_t first = std::max(span.first, offset);
        const std::uint64_t end = std::min(span.end, offset + panels);
        if (first < end) {
            product.weight->multiply(product.x, rows, product.y, check, fullPrecision, first - offset,
                                     end - offset);
        }
        offset += panels;
    }
}

}  // namespace

void multiplyProducts(std::span<const PanelProduct> products, std::uint64_t rows, ValueCheck check,
                      bool fullPrecision, const TransformerThreads& threads) {
    std::uint64_t work = 0;
    for (const PanelProduct& product : products) {
        work += rows * product.weight->outputs() * product.weight->inputs();
    }
    const std::uint32_t count = threads.forWork(work);
    if (count <= 1) {
        for (const PanelProduct& product : products) {
            product.weight->multiply(product.x, rows, product.y, check, fullPrecision, 0,
                                     product.weight->panels());
        }
        return;
    }
    const std::vector<std::uint64_t> ends = chunkEnds(products, rows, count);
    Platform::runParallelChunks(ends.size(), count, [&](std::size_t chunk) {
        multiplySpan(products, rows, check, fullPrecision, PanelSpan{chunk == 0 ? 0 : ends[chunk - 1], ends[chunk]});
    });
}

}  // namespace Trelvik::Core::Quelna
