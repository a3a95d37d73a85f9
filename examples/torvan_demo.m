function torvan_demo(image_file, out_png)
  % TORVAN_DEMO  Detect line segments in IMAGE_FILE with torvan, print how many
  % were found and how long it took, and write OUT_PNG: the image in grey
  % with the segments drawn over it in red.
  if nargin < 1, image_file = fullfile(fileparts(mfilename('fullpath')), '..', 'tests', 'data', 'images', 'camera.pgm'); end
  if nargin < 2, out_png = 'torvan-demo.png'; end

  % grey as torvan-detect makes it: in double, unrounded (in the file's own
  % integer class each product would be rounded and the sum saturated), and
  % a pixel with R = G = B keeps that value exactly
  img = double(imread(image_file));
  if ndims(img) == 3
    r = img(:, :, 1); g = img(:, :, 2); b = img(:, :, 3);
    img = 0.299 * r + 0.587 * g + 0.114 * b;
    same = r == g & g == b;
    img(same) = r(same);
  end

  % torvan takes x down the rows: transpose so that x runs along the width
  tic;
  s = torvan(img', 0.8, 0.6);
  t = toc;
  printf('%s: %d x %d pixels, %d segments in %.1f ms\n', image_file, columns(img), rows(img), columns(s), 1000 * t);

  % draw into the image array itself: no graphics toolkit needed
  grey = uint8(min(max(img, 0), 255));
  r = grey; g = grey; b = grey;
  [h, w] = size(grey);
  for k = 1:columns(s)
    len = hypot(s(3, k) - s(1, k), s(4, k) - s(2, k));
    u = linspace(0, 1, max(2, ceil(2 * len) + 1));
    cols = round(1 + s(1, k) + u * (s(3, k) - s(1, k)));   % x: along the width
    rws = round(1 + s(2, k) + u * (s(4, k) - s(2, k)));    % y: down the height
    ok = cols >= 1 & cols <= w & rws >= 1 & rws <= h;
    idx = sub2ind([h, w], rws(ok), cols(ok));
    r(idx) = 255; g(idx) = 0; b(idx) = 0;
  end
  imwrite(cat(3, r, g, b), out_png);
  printf('wrote %s\n', out_png);
end
