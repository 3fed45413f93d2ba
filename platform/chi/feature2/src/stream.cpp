/*
 * Sorts a configured stream into one kind by direction, usage, format and dataspace; the first
 * matching test wins.
 */
#include "chi/chi_stream.h"

ChiStreamKind ChiClassifyStream(const ChiStream& stream) {
    if (stream.streamType == ChiStreamTypeInput) return ChiStreamKind::Other;
    // Must precede the format tests: a YCbCr420_888 stream with encoder usage is Video, not
    // YuvSnapshot.
    if (stream.grallocUsage & ChiGrallocUsageVideoEncoder) return ChiStreamKind::Video;
    if (stream.format == ChiStreamFormatBlob) {
        return stream.dataspace == ChiDataspaceHeif ? ChiStreamKind::HeicSnapshot : ChiStreamKind::JpegSnapshot;
    }
    if (stream.format == ChiStreamFormatYCbCr420_888) return ChiStreamKind::YuvSnapshot;
    if (stream.format == ChiStreamFormatImplDefined &&
        (stream.grallocUsage & (ChiGrallocUsageHwTexture | ChiGrallocUsageHwComposer))) {
        return ChiStreamKind::Preview;
    }
    return ChiStreamKind::Other;
}
