## Tests of the installed torvan module: `test torvan` or `pkg test torvan`.

%!function found = has_side (s, along, at, from, to)
%!  ## true when some segment of s lies on the line {along} = at (within a
%!  ## pixel) and covers most of [from, to] in the other coordinate
%!  found = false;
%!  if (along == 1), k = [1 3]; o = [2 4]; else, k = [2 4]; o = [1 3]; endif
%!  for i = 1:columns (s)
%!    on_line = all (abs (s(k, i) - at) < 1);
%!    span = sort (s(o, i));
%!    if (on_line && span(1) < from + 4 && span(2) > to - 4)
%!      found = true;
%!    endif
%!  endfor
%!endfunction

%!shared img
%! ## A bright rectangle on a dark ground.  x runs down the rows and y
%! ## across the columns, element (1, 1) being the point (0, 0): rows 21 to
%! ## 44 are x = 20 to 43, so the edges are at x = 19.5 and x = 43.5, and
%! ## columns 17 to 48 put them at y = 15.5 and y = 47.5.
%! img = zeros (64, 64);
%! img(21:44, 17:48) = 255;

%!test
%! s = torvan (img, 0.8, 0.6);
%! assert (rows (s), 7);
%! assert (has_side (s, 1, 19.5, 15.5, 47.5));
%! assert (has_side (s, 1, 43.5, 15.5, 47.5));
%! assert (has_side (s, 2, 15.5, 19.5, 43.5));
%! assert (has_side (s, 2, 47.5, 19.5, 43.5));
%! ## every segment passes the detection threshold: NFA below 1
%! assert (all (s(7, :) > 0));
%! assert (all (s(5, :) > 0) && all (s(6, :) > 0 & s(6, :) < 1));

%!test
%! ## the transposed image gives the same sides with x and y exchanged
%! s = torvan (img', 0.8, 0.6);
%! assert (has_side (s, 2, 19.5, 15.5, 47.5));
%! assert (has_side (s, 2, 43.5, 15.5, 47.5));
%! assert (has_side (s, 1, 15.5, 19.5, 43.5));
%! assert (has_side (s, 1, 47.5, 19.5, 43.5));

%!test
%! ## nothing to find: a 7 x 0 double matrix
%! assert (torvan (zeros (32)), zeros (7, 0));
%! assert (torvan (7 * ones (40, 30), 1, 0.6), zeros (7, 0));

%!test
%! ## defaults: scale 0.8, sigma_scale 0.6
%! s = torvan (img, 0.8, 0.6);
%! assert (torvan (img), s);
%! assert (torvan (img, 0.8), s);

%!test
%! ## any numeric or logical class is converted to double
%! s = torvan (img);
%! assert (torvan (uint8 (img)), s);
%! assert (torvan (single (img)), s);
%! assert (torvan (int16 (img)), s);
%! assert (torvan (img > 0), torvan (double (img > 0)));

%!test
%! ## the region label image: int32, the size of the analysed image, one
%! ## label per segment, and the same segments as without it
%! [s, labels] = torvan (img, 0.8, 0.6);
%! assert (s, torvan (img, 0.8, 0.6));
%! assert (class (labels), "int32");
%! assert (size (labels), ceil (0.8 * size (img)));
%! assert (unique (labels(:))', int32 (0:columns (s)));
%! [~, labels1] = torvan (img, 1, 0.6);
%! assert (size (labels1), size (img));

%!error <Expected one to three inputs> torvan ()
%!error <Expected one to three inputs> torvan (ones (8), 0.8, 0.6, 1)
%!error <At most two outputs> [a, b, c] = torvan (ones (8))
%!error <numeric or logical> torvan ({1})
%!error <real, not complex> torvan (complex (ones (8), 1))
%!error <not sparse> torvan (sparse (ones (8)))
%!error <2-D> torvan (ones (8, 8, 2))
%!error <must not be empty> torvan ([])
%!error <scale must be a real, finite> torvan (ones (8), NaN)
%!error <scale must be a real, finite> torvan (ones (8), [0.8 0.9])
%!error <sigma_scale must be a real, finite> torvan (ones (8), 0.8, Inf)
%!error <LSD Error: 'scale' value must be positive> torvan (ones (8), 0, 0.6)
%!error <LSD Error: 'sigma_scale' value must be positive> torvan (ones (8), 0.8, -1)

%!test
%! ## a refused call is an ordinary error with an identifier, and the next
%! ## call works
%! try
%!   torvan (img, 0, 0.6);
%!   error ("not reached");
%! catch err
%!   assert (err.identifier, "torvan:detectorError");
%! end_try_catch
%! assert (torvan (img), torvan (img, 0.8, 0.6));
