#include "service/service.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace dp::service {
namespace {

TEST(ServiceState, StartsEmptyAndRefusesEveryUserAfterAHolderEndedAbnormally) {
    Service service;
    {
        auto guard = service.lock_state();
        ASSERT_TRUE(guard.ok());
        EXPECT_EQ((*guard)->lookup_generation, 0u);
        EXPECT_FALSE((*guard)->connected_panel_origin.has_value());
        EXPECT_FALSE((*guard)->update_in_progress);
    }
    try {
        auto guard = service.lock_state();
        (*guard)->lookup_generation = 5;
        throw std::runtime_error("unwinds while holding the mutex");
    } catch (const std::runtime_error&) {
    }
    for (int i = 0; i < 2; ++i) {  // the mark is never cleared
        auto guard = service.lock_state();
        ASSERT_FALSE(guard.ok());
        EXPECT_EQ(guard.error(), kServiceStateFailed);
    }
}

}  // namespace
}  // namespace dp::service
