#pragma once
// Where the loader stand-in looks for modules: this folder under the path
// root (VYN_PATH_ROOT), as on the device.
#define VYN_HW_MODULE_FOLDER "/vendor/lib64/hw"
