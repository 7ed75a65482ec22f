#include "serve/budgeted_listing.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/run_blocking.hpp"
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

// What a pool job leaves: the page, when the budget had room for its bound
// at once, or else the bound to wait for.
struct Attempt {
    std::optional<http::Response> page;
    std::optional<MemoryBudget::Charge> charge;
    std::size_t bound = 0;
};

}  // namespace

// A listing costs a few system calls per entry, for its bound and again for
// its page, so a large folder takes long enough to hold up every connection
// of the event loop that builds it; on the pool it holds up nobody but its
// own request.
asio::awaitable<http::Response> listing_within_budget(std::string relative_path, UniqueFd folder,
                                                      const Config& config, MemoryBudget& budget,
                                                      BlockingPool& pool) {
    auto attempt = co_await run_blocking(pool, [&] {
        Attempt a;
        a.bound = listing_size_bound(relative_path, folder.get());
        a.charge = budget.try_take(a.bound);
        if (a.charge) a.page = render_listing(relative_path, std::move(folder), config);
        return a;
    });
    if (attempt && attempt->page)
        co_return charged(std::move(*attempt->page), std::move(*attempt->charge));

    // The budget had no room, or the pool could not take the job: wait for
    // room, then build the page (here, if the pool still cannot take it; a
    // folder that a failed job took lists no entries).
    const std::size_t bound =
        attempt ? attempt->bound : listing_size_bound(relative_path, folder.get());
    MemoryBudget::Charge charge = co_await budget.take(bound);
    auto page = co_await run_blocking(
        pool, [&] { return render_listing(relative_path, std::move(folder), config); });
    if (!page) page.emplace(render_listing(relative_path, std::move(folder), config));
    co_return charged(std::move(*page), std::move(charge));
}

}  // namespace tarnwick
