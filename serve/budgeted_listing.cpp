#include "serve/budgeted_listing.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "serve/listing.hpp"

namespace tarnwick {
namespace {

/// A page's share of the budget, given back with the page's bytes.
class PageHold final : public http::BodyHold {
public:
    explicit PageHold(MemoryBudget::Charge charge) : charge_(std::move(charge)) {}

private:
    MemoryBudget::Charge charge_;
};

http::Response charged(http::Response response, MemoryBudget::Charge charge) {
    // The bound was taken before the page existed; from now on the page's
    // real size counts.
    const auto* page = std::get_if<std::string>(&response.body);
    charge.resize(page ? page->size() : 0);
    response.hold = std::make_unique<PageHold>(std::move(charge));
    return response;
}

asio::awaitable<http::Response> listing_after_wait(std::string relative_path, UniqueFd folder,
                                                   const Config& config, MemoryBudget& budget,
                                                   std::size_t bound) {
    MemoryBudget::Charge charge = co_await budget.take(bound);
    co_return charged(render_listing(relative_path, std::move(folder), config), std::move(charge));
}

}  // namespace

http::Reply listing_within_budget(std::string relative_path, UniqueFd folder, const Config& config,
                                  MemoryBudget& budget) {
    const std::size_t bound = listing_size_bound(relative_path, folder.get());
    if (auto charge = budget.try_take(bound))
        return charged(render_listing(relative_path, std::move(folder), config), std::move(*charge));
    return listing_after_wait(std::move(relative_path), std::move(folder), config, budget, bound);
}

}  // namespace tarnwick
