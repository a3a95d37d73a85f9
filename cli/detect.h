/*
 * detect.h - one detection on a decoded image, through the detector's
 * throwing C++ entry, so that a bad image or tuning value is reported and
 * the batch goes on.
 */
#ifndef TORVAN_CLI_DETECT_H
#define TORVAN_CLI_DETECT_H

#include <cstdint>

#include "image_io.h"
#include "output.h"

namespace cli {

/* Runs LineSegmentDetection on img with the given tuning values, with the
 * region label image when want_labels is set.  Throws lsdcore::lsd_error
 * with the detector's message, or image_error when the analysed image would
 * exceed max_pixels (a large --scale).  The detector keeps no state between
 * calls that is not safe to share, so this may run on several threads at
 * once. */
detection detect_segments(const grey_image &img, const detector_params &p,
                          bool want_labels, std::uint64_t max_pixels);

} // namespace cli

#endif
