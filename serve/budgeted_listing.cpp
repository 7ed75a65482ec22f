#include "serve/budgeted_listing.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/os_error.hpp"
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

// An answer that was not made: nothing of it is sent, and the connection
// ends with `error`.
http::Response unmade(std::error_code error) {
    http::Response response;
    response.failure = error;
    return response;
}

}  // namespace

bool client_has_left(int socket) noexcept {
    if (socket < 0) return false;
    // poll(2) leaves a pending error in place, where a read would take it.
    pollfd look{socket, POLLIN | POLLRDHUP, 0};
    if (::poll(&look, 1, 0) != 1) return false;
    if ((look.revents & (POLLERR | POLLHUP)) != 0) return true;
    if ((look.revents & POLLRDHUP) == 0) return false;
    // Bytes before the end (a request sent behind this one) are still to be
    // answered: the client waits for the answers.
    int unread = 0;
    return ::ioctl(socket, FIONREAD, &unread) == 0 && unread == 0;
}

// A listing costs a system call or more per entry, so a large folder takes
// long enough to hold up every connection of the event loop that builds it;
// on the pool it holds up nobody but its own request. The folder is read
// once for both the bound and the page, unless the page has to wait for
// room: the names are not held meanwhile, and the page shows the folder as
// it is when it is built.
asio::awaitable<http::Response> listing_within_budget(FolderToList listed, const Config& config,
                                                      MemoryBudget& budget, BlockingPool& pool,
                                                      SpareStorage& storage, int client_socket) {
    const FolderPlace place = listed.place();
    const int folder = listed.folder.get();
    auto attempt = co_await run_blocking(pool, [&] {
        Attempt a;
        const FolderEntries entries = FolderEntries::read(folder);
        a.bound = listing_size_bound(place.relative_path, entries);
        a.charge = budget.try_take(a.bound);
        if (a.charge)
            a.page = render_listing(place, folder, entries, config, storage.take(a.bound));
        return a;
    });
    // The pool could not take the job, or the job failed (out of memory):
    // the page is not built here instead, where it would hold up every other
    // connection of the event loop, and a page that the job may have left
    // half made is never shown. The connection ends with the failure, as it
    // does when a file cannot be read.
    if (!attempt) co_return unmade(background_task_failed());
    if (attempt->page)
        co_return charged(std::move(*attempt->page), std::move(*attempt->charge), storage);

    // The budget had no room: wait for it, then build the page, unless the
    // client has gone by then. The folder is read again from its start.
    MemoryBudget::Charge charge = co_await budget.take(attempt->bound);
    auto page = co_await run_blocking(pool, [&]() -> std::optional<http::Response> {
        if (client_has_left(client_socket)) return std::nullopt;
        ::lseek(folder, 0, SEEK_SET);
        return render_listing(place, folder, FolderEntries::read(folder), config);
    });
    if (!page) co_return unmade(background_task_failed());
    // Never sent: the connection sees for itself that its client has gone.
    if (!*page) co_return unmade(os_error(ECONNABORTED));
    co_return charged(std::move(**page), std::move(charge), storage);
}

}  // namespace tarnwick
