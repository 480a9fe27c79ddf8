// The catalogue suite's entry: libcurl is set up once before any test thread, as main does.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "SuiteServers.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The test servers are local; a proxy configured on the machine must not see their requests.
    setenv("no_proxy", "127.0.0.1", 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
    const int result = RUN_ALL_TESTS();
    StopServers();
    curl_global_cleanup();
    return result;
}
