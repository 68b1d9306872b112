// Filters a short signal with the installed plug-in through the installed host library, and prints
// the package version and the result for the install check to compare.
#include <cstdio>
#include <exception>
#include <vector>

#include "runtime/array.hpp"
#include "runtime/plugin.hpp"
#include "runtime/quantizers.hpp"

int main() {
    try {
        kov::Plugin plugin(BROVATIL_PLUGIN);
        std::vector<kov::Array> in;
        in.push_back(kov::makeDoubleMatrix(3, 1, std::vector<double>{1, 0, -1}));   // numerator
        in.push_back(kov::makeDoubleMatrix(4, 1, std::vector<double>{1, 2, 4, 8}));  // X
        in.push_back(kov::makeDoubleMatrix(3, 1, std::vector<double>{0, 0, 0}));    // ZI
        auto none = kov::makeQuantizer("none");
        for (auto q : {none, none, none, kov::makeQuantizer("fixed:16:12"), kov::makeQuantizer("fixed:24:12"),
                       kov::makeQuantizer("fixed:20:12")}) {
            in.push_back(kov::makeQuantizerArray(q));
        }
        std::vector<const HostArray*> inputs;
        for (const auto& array : in) inputs.push_back(array.get());
        std::vector<kov::Array> out = plugin.call(2, inputs);
        std::printf("brovatil %s\ny =", BROVATIL_PACKAGE_VERSION);
        for (double value : kov::realPart(out[0].get())) std::printf(" %g", value);
        std::printf("\n");
        return 0;
    } catch (const std::exception& error) {  // kov::HostError, kov::LoadError among them
        std::fprintf(stderr, "Error: %s\n", error.what());
    }
    return 1;
}
