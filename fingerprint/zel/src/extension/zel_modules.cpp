// The table through which the HAL reaches the feature modules of this process.
#include "zel_extension.h"
#include "zel_hal_modules.h"

namespace zel_extension {

// Fills the table of entry points through which the HAL core reaches the engineering, sensor test,
// navigation, sense touch and input device modules, then hands it over with zel_hal_set_modules.
// Plain functions go in directly, while the engineering image calls are captureless lambdas that
// forward to the ops table of the object they are given. Each destroy entry first removes the
// service and then frees the module. The call must come before zel_hal_open, which decides from
// this table which modules to create.
void register_modules() {
    zel_hal_modules_t m = {};
    m.engineering_new = zel_engineering_new;
    // The services drop a module before it is freed.
    m.engineering_destroy = [](zel_engineering_t* e) {
        remove_engineering_service(e);
        zel_engineering_destroy(e);
    };
    m.add_engineering_service = add_engineering_service;
    m.is_img_inj_enabled = [](zel_engineering* e) { return e->ops.is_img_inj_enabled(e); };
    m.handle_image_injection = [](zel_engineering* e) { return e->ops.handle_image_injection(e); };
    m.set_cancel_image_injection = [](zel_engineering* e) { e->ops.set_cancel_image_injection(e); };
    m.clear_cancel_image_injection = [](zel_engineering* e) { e->ops.clear_cancel_image_injection(e); };
    m.handle_image_subscription_auth = [](zel_engineering* e, int32_t capture, int32_t identify, uint32_t s1,
                                          uint32_t s2, uint32_t id) {
        e->ops.handle_image_subscription_auth(e, capture, identify, s1, s2, id);
    };
    m.handle_image_subscription_enroll = [](zel_engineering* e, int32_t capture, int32_t status, uint32_t remaining,
                                            uint32_t id) {
        // The HAL counts remaining steps unsigned but this ops entry takes them signed, hence the
        // cast.
        e->ops.handle_image_subscription_enroll(e, capture, status, static_cast<int32_t>(remaining), id);
    };
    m.sensortest_new = zel_sensortest_new;
    m.sensortest_destroy = [](zel_sensortest_t* t) {
        remove_sensortest_service(t);
        zel_sensortest_destroy(t);
    };
    m.add_sensortest_service = add_sensortest_service;
    m.create_input_device = create_input_device;
    m.destroy_input_device = destroy_input_device;
    m.report_input_event = report_input_event;
    m.navigation_new = zel_navigation_new;
    m.navigation_destroy = [](zel_navigation_t* n) {
        remove_navigation_service(n);
        zel_navigation_destroy(n);
    };
    m.add_navigation_service = add_navigation_service;
    m.navigation_pause = zel_navigation_pause;
    m.navigation_resume = zel_navigation_resume;
    m.sense_touch_new = zel_sense_touch_new;
    m.sense_touch_destroy = [](zel_sense_touch_t* t) {
        remove_sense_touch_service(t);
        zel_sense_touch_destroy(t);
    };
    m.sense_touch_load_config = zel_sense_touch_load_config;
    m.add_sense_touch_service = add_sense_touch_service;
    m.sense_touch_get_config = zel_sense_touch_get_config;
    // The callee copies the struct, so the table may live on this stack frame.
    zel_hal_set_modules(&m);
}

}  // namespace zel_extension
