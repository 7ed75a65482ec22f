#include "serve/budgeted_listing.hpp"

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "runtime/run_blocking.hpp"
#include "serve/listing.hpp"

namespace tarnwick {
namespace {

/// A page's bytes and its share of the budget: once the bytes are gone, the
/// share goes back to the budget and the storage to the spares.
class PageHold final : public http::BodyHold {
public:
    PageHold(std::string page, MemoryBudget::Charge charge, SpareStorage& storage)
        : page_(std::move(page)), charge_(std::move(charge)), storage_(storage) {}
    ~PageHold() override { storage_.give(std::move(page_)); }
    PageHold(const PageHold&) = delete;
    PageHold& operator=(const PageHold&) = delete;

    std::string_view bytes() const noexcept { return page_; }

private:
    std::string page_;
    MemoryBudget::Charge charge_;
    SpareStorage& storage_;
};

http::Response charged(http::Response response, MemoryBudget::Charge charge,
                       SpareStorage& storage) {
    // The bound was taken before the page existed; from now on the page's
    // real size counts.
    auto* page = std::get_if<std::string>(&response.body);
    charge.resize(page ? page->size() : 0);
    auto hold = std::make_unique<PageHold>(page ? std::move(*page) : std::string(),
                                           std::move(charge), storage);
    if (page) response.body = http::StaticBody{hold->bytes()};
    response.hold = std::move(hold);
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

// A listing costs a system call or more per entry, so a large folder takes
// long enough to hold up every connection of the event loop that builds it;
// on the pool it holds up nobody but its own request. The folder is read
// once for both the bound and the page, unless the page has to wait for
// room: the names are not held meanwhile, and the page shows the folder as
// it is when it is built.
asio::awaitable<http::Response> listing_within_budget(std::string relative_path, UniqueFd folder,
                                                      const Config& config, MemoryBudget& budget,
                                                      BlockingPool& pool, SpareStorage& storage) {
    auto attempt = co_await run_blocking(pool, [&] {
        Attempt a;
        const FolderEntries entries = FolderEntries::read(folder.get());
        a.bound = listing_size_bound(relative_path, entries);
        a.charge = budget.try_take(a.bound);
        if (a.charge)
            a.page =
                render_listing(relative_path, folder.get(), entries, config, storage.take(a.bound));
        return a;
    });
    if (attempt && attempt->page)
        co_return charged(std::move(*attempt->page), std::move(*attempt->charge), storage);

    // The budget had no room, or the pool could not take the job: wait for
    // room, then build the page (here, if the pool still cannot take it).
    // The folder is read again from its start.
    if (folder) ::lseek(folder.get(), 0, SEEK_SET);
    const std::size_t bound =
        attempt ? attempt->bound
                : listing_size_bound(relative_path, FolderEntries::read(folder.get()));
    if (!attempt && folder) ::lseek(folder.get(), 0, SEEK_SET);
    MemoryBudget::Charge charge = co_await budget.take(bound);
    auto page = co_await run_blocking(
        pool, [&] { return render_listing(relative_path, std::move(folder), config); });
    if (!page) page.emplace(render_listing(relative_path, std::move(folder), config));
    co_return charged(std::move(*page), std::move(charge), storage);
}

}  // namespace tarnwick
