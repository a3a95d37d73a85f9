function make_demo_png (out_png)
  % MAKE_DEMO_PNG  Make the README picture, docs/demo.png: the demo's
  % detections on the bundled camera photograph, stored with a palette of
  % 64 greys and red so that the file stays small.
  %
  %   octave-cli --eval "addpath('build/mex', 'examples', 'docs'); make_demo_png"
  here = fileparts (mfilename ('fullpath'));
  if (nargin < 1)
    out_png = fullfile (here, 'demo.png');
  endif
  full = [tempname() '.png'];
  torvan_demo (fullfile (here, '..', 'tests', 'data', 'images', 'camera.pgm'), full);
  rgb = imread (full);
  delete (full);
  red = rgb(:, :, 1) == 255 & rgb(:, :, 2) == 0 & rgb(:, :, 3) == 0;
  idx = uint8 (floor (double (rgb(:, :, 2)) / 4));   % grey levels 0..63
  idx(red) = 64;
  map = [repmat((0:63)' * 4 + 2, 1, 3); 255 0 0] / 255;
  imwrite (idx, map, out_png);
  printf ('wrote %s\n', out_png);
endfunction
