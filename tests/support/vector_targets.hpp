// Running a test body on each vector target the run-time dispatch may pick.
#pragma once

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cstdint>

namespace testing_support {

// Runs `body` once for every vector target compiled and supported here, each time as the one the
// run-time dispatch picks.
template <class Body>
void onEveryTarget(Body&& body) {
    for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
        SCOPED_TRACE(hwy::TargetName(target));
        hwy::SetSupportedTargetsForTest(target);
        body();
    }
    hwy::SetSupportedTargetsForTest(0);
}

}  // namespace testing_support
