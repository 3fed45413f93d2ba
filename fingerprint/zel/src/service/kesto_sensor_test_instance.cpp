// The sensor-test service is not built into this process yet: no instance.
#include "KestoFingerPrint.h"

::android::sp<KestoFingerPrintSensorTest> KestoFingerPrintSensorTest::getInstance() { return nullptr; }
