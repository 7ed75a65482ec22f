// System calls made straight to the kernel: see platform/linux/direct_call.hpp.
#pragma once

#include "platform/linux/direct_call.hpp"
