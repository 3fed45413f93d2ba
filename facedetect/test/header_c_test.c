/* A C program that knows only the exported header: the records' sizes, and
 * the table taken from the library it is linked with. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "VynFaceDetect.h"

int main(void) {
    int failed = 0;
    VYN_FD_IMAGE* image = NULL;
    _VYN_FD_API* handle = NULL;
    const unsigned char empty[8] = {0};
    failed |= sizeof(VYN_FD_DETECT_CONFIG) != 76 || sizeof(VYN_FACE_INFO) != 776 ||
              sizeof(VYN_DETECT_RECT) != 28 || sizeof(VYN_POINT) != 8;
    failed |= offsetof(VYN_FACE_INFO, smile) != 772 || offsetof(VYN_FD_DETECT_CONFIG, track_delay) != 72;
    failed |= strcmp(vyn_facedetect.FD_GetAPIVersion(), "VynFaceDetect 0.5.2A") != 0;
    failed |= vyn_facedetect.FD_CreateImageHandle(0, 1, &image) != 1;
    failed |= vyn_facedetect.FD_CreateApiHandle(empty, sizeof empty, &handle) != 0 || !handle;
    failed |= vyn_facedetect.FD_ReleaseApiHandle(&handle) != 0 || handle != NULL;
    if (failed) printf("FAILED\n");
    return failed;
}
