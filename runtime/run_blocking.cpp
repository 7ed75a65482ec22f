#include "runtime/run_blocking.hpp"

#include <string>

namespace tarnwick {
namespace {

class BackgroundCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "background"; }
    std::string message(int) const override { return "background task failed"; }
};

}  // namespace

std::error_code background_task_failed() {
    static const BackgroundCategory category;
    return {1, category};
}

}  // namespace tarnwick
