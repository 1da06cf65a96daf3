#include "transformer/parallel_products.hpp"

#include <algorithm>
#include <vector>

#include "platform/parallel_chunks.hpp"

namespace Trelvik::Core::Quelna {
namespace {

struct Chunk {
    std::size_t product;
    std::uint64_t firstPanel;
    std::uint64_t endPanel;
};

// Panels of about equal work, in product and panel order.
std::vector<Chunk> splitProducts(std::span<const PanelProduct> products, std::uint64_t rows,
                                 std::uint64_t work, std::uint32_t threads) {
    const std::uint64_t chunkWork = std::max<std::uint64_t>(work / (threads * kChunksPerThread), 1);
    std::vector<Chunk> chunks;
    for (std::size_t p = 0; p < products.size(); ++p) {
        const LinearPanels& weight = *products[p].weight;
        const std::uint64_t panelWork = rows * LinearPanels::kPanelRows * weight.inputs();
        const std::uint64_t step = std::max<std::uint64_t>(chunkWork / std::max<std::uint64_t>(panelWork, 1), 1);
        const std::uint64_t panels = weight.panels();
        for (std::uint64_t first = 0; first < panels; first += step) {
            chunks.push_back(Chunk{p, first, std::min(first + step, panels)});
        }
    }
    return chunks;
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
    const std::vector<Chunk> chunks = splitProducts(products, rows, work, count);
    Platform::runParallelChunks(chunks.size(), count, [&](std::size_t index) {
        const Chunk& chunk = chunks[index];
        const PanelProduct& product = products[chunk.product];
        product.weight->multiply(product.x, rows, product.y, check, fullPrecision, chunk.firstPanel,
                                 chunk.endPanel);
    });
}

}  // namespace Trelvik::Core::Quelna
