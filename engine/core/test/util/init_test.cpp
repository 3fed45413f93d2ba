#include <gtest/gtest.h>

#include "dnn/errors.h"
#include "engine/error.h"
#include "engine/log.h"

namespace {

// No test here calls init_runtime: the log's static initialiser has to have
// installed the engine handler already, as it is linked with every check.
TEST(RuntimeInit, EngineHandlerInstalledAtLoad) {
    EXPECT_EQ(3, engine::get_log_level());
    engine::set_log_level(4);
    try {
        dnn::ErrorHandler::on_error("at load");
        ADD_FAILURE() << "no error";
    } catch (const engine::EngineError& e) {
        EXPECT_STREQ("\n", e.what());
    } catch (...) {
        ADD_FAILURE() << "the default handler is still installed";
    }
    engine::set_log_level(3);
    EXPECT_NO_THROW(engine::init_runtime());
}

}  // namespace
