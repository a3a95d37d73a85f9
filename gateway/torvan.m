% TORVAN  Detect straight line segments in a grey-level image.
%
%   SEGMENTS = TORVAN(IMAGE) finds the line segments of IMAGE with an a
%   contrario detector (gradients, region growing, rectangles and
%   validation by the number of false alarms) and returns one column per
%   segment in the 7-by-N double matrix SEGMENTS.
%
%   SEGMENTS = TORVAN(IMAGE, SCALE, SIGMA_SCALE) sets the sub-sampling
%   factor SCALE (default 0.8; exactly 1 analyses the image as it is) and
%   the Gaussian sigma factor SIGMA_SCALE of the sub-sampling (default
%   0.6). TORVAN(IMAGE, SCALE) takes SIGMA_SCALE = 0.6.
%
%   [SEGMENTS, LABELS] = TORVAN(...) also returns the region label image,
%   an int32 matrix of the size of the analysed (sub-sampled) image, in the
%   same orientation as IMAGE: 0 for pixels of no segment, k for pixels of
%   the region of segment k (column k of SEGMENTS).
%
%   Inputs
%     IMAGE        real, full, non-empty 2-D matrix, numeric or logical.
%                  double is used as it is, without a copy; any other class
%                  (uint8, uint16, single, logical, ...) is converted to
%                  double first.  The gradient is computed from squares
%                  of pixel differences in double arithmetic, and the
%                  rectangles from squares of sums weighted by gradient
%                  magnitudes: scaling an image by a power of two keeps
%                  its segments only while pixel differences lie between
%                  about 1e-140 and 1e145 (smooth images, whose small
%                  differences vanish first, less); beyond, they change,
%                  and differences beyond about 1e154 or below about
%                  1e-161 give no segments.  Scale such images to an
%                  ordinary range (say 0 to 255) first.  Any other factor
%                  changes how every gradient rounds, and so the
%                  segments: most differ in their last bits, and some
%                  appear or go (456 segments on the camera photograph,
%                  464 once it is scaled by 3).
%     SCALE        real finite positive scalar.  Above 1 the image is
%                  enlarged, to SCALE^2 times the pixels.  Enlarged images
%                  of little detail have large smooth regions that are grown,
%                  refined and given back again and again, so the time
%                  can grow much faster than the pixels: a 30-by-40 image
%                  of random blocks takes about 0.3 s at SCALE = 25,
%                  2.5 s at 50 and 25 s at 100.
%     SIGMA_SCALE  real finite positive scalar.  The sub-sampling's
%                  Gaussian reaches about 3.7 sigma to each side, sigma =
%                  SIGMA_SCALE / SCALE (SIGMA_SCALE itself when SCALE > 1),
%                  and every tap is summed: its time grows with the number
%                  of pixels times SIGMA_SCALE.  With the defaults it
%                  takes a few milliseconds a megapixel; SIGMA_SCALE = 1e4 at SCALE =
%                  0.99 takes about 13 s on a 300-by-300 image.  Kernels
%                  beyond 1,048,576 taps a side are refused
%                  (torvan:detectorError).
%
%   Output rows (one column per segment, in the order found)
%     1  x1     first end point, x
%     2  y1     first end point, y
%     3  x2     second end point, x
%     4  y2     second end point, y
%     5  width  width of the segment's rectangle, in pixels
%     6  p      angle precision: the angle tolerance divided by pi
%     7  -log10(NFA), the significance: larger is more significant; every
%        returned segment has a value above 0 (NFA below 1)
%
%   Coordinates: x runs DOWN THE ROWS (the first index) and y ACROSS THE
%   COLUMNS (the second index); the centre of element (1, 1) is the point
%   (0, 0). A point (x, y) therefore lies at row x + 1, column y + 1. To
%   draw segments over IMAGE with plot, whose horizontal axis is the
%   column, use plot(1 + S([2 4], :), 1 + S([1 3], :)).
%   Images read with imread are usually transposed first, so that x runs
%   along the width: TORVAN(double(imread(FILE))', 0.8, 0.6).
%
%   Fixed tuning values: gradient quantisation 0, angle tolerance 22.5
%   degrees, detection threshold log_eps 0, density threshold 0.7, 1024
%   bins for the gradient ordering.
%
%   Errors are ordinary errors that try/catch can catch: torvan:nargin,
%   torvan:nargout, torvan:invalidImage, torvan:invalidScale,
%   torvan:invalidSigmaScale, torvan:outOfMemory, and torvan:detectorError
%   for the detector's own checks, whose message is the detector's, starting
%   with "LSD Error: " (for example "LSD Error: 'scale' value must be
%   positive."); Octave puts "torvan: " before the message of every error
%   a MEX file raises.  On Linux and Windows, torvan:outOfMemory also
%   refuses, before anything is allocated, a detection that cannot fit in
%   the machine's memory and swap together ("not enough memory. The
%   detection needs at least ... GB, more than the ... GB of memory and swap
%   of this machine."): it writes at least 20 bytes a pixel of the analysed
%   image, and 8 a pixel for the copy of an image that is not double, and
%   the system would grant its images and end Octave once they were
%   filled.  Only the machine's whole memory is compared, not what is free
%   nor the limit of a container, so a detection that needs less can still
%   be ended that way; try a smaller image or SCALE first.
%
%   The module keeps no state between calls (apart from a table of
%   reciprocals that never changes results), so calls are independent.
%   A call runs to its end: Ctrl-C takes effect once it has returned, and
%   its result is then dropped.
%
%   Example
%     img = double(imread('photo.png'))';    % a grey image; x along the width
%     s = torvan(img, 0.8, 0.6);
%     fprintf('%d segments\n', size(s, 2));
%     imshow(uint8(img'));  hold on;
%     plot(1 + s([1 3], :), 1 + s([2 4], :), 'r');   % transposed back
%
%   See also BRINDAL.
%
%   Version @PROJECT_VERSION@

% The function is implemented by the MEX module torvan.mex; this file
% only holds its help text.
error('torvan:notBuilt', 'torvan: the MEX module is not built or not on the path.');
