function varargout = brindal(varargin)
%BRINDAL Sums of line integrals along polygonal paths swept over row offsets.
%   SUMS = BRINDAL(START_LEVEL, NUM_LEVELS, MAX_SLOPE, FIRST_OFFSET, ...
%                  NUM_OFFSETS, FIRST_COLUMN, POSITIONS, SAMPLES, RESET, ...
%                  NUM_STRIPS)
%   integrates the image SAMPLES along every path of POSITIONS at every
%   offset FIRST_OFFSET, FIRST_OFFSET + 1, ..., FIRST_OFFSET + NUM_OFFSETS - 1,
%   and returns one sum per path and offset.
%
%   [SUMS, COUNTER] = BRINDAL(...) also returns the number of stored pieces
%   filled since the cache was last cleared (after this call's RESET).
%
%   BRINDAL() with no inputs and no outputs releases the cache.
%
%   Rows and columns are counted from 0: row r, column c is SAMPLES(r+1, c+1).
%   A path is a row of POSITIONS; its knot i (column i+1 of POSITIONS) lies at
%   row POSITIONS(k, i+1) + offset and column FIRST_COLUMN + i*2^(NUM_LEVELS-1).
%   Strip i joins knot i to knot i+1 as a straight line.  Its integral is the
%   sum, over the column steps it spans, of the mean of the step's two end
%   samples; the line is rasterised by recursive halving, each midpoint row
%   rounded down.  A fractional knot row is truncated toward zero once the
%   offset is added (2.5 is row 2, and a row above -1 such as -0.5 is row 0).
%   The offset is added as a double, so offsets beyond 2^53 are rounded to
%   the nearest double first (2^60 + 1 is 2^60).
%   SUMS adds the strips' integrals in strip order.
%
%   Inputs (scalars may be any real numeric or logical class; counts and
%   levels are truncated toward zero):
%     START_LEVEL   1 to NUM_LEVELS.  Each strip contributes the piece of its
%                   first 2^(START_LEVEL-1) column steps, still running from
%                   the row of knot i to the row of knot i+1; START_LEVEL =
%                   NUM_LEVELS integrates whole strips.
%     NUM_LEVELS    1 to 31: a strip spans 2^(NUM_LEVELS-1) column steps.
%     MAX_SLOPE     the row changes the cache makes room for (its absolute
%                   value is used): a piece of level L, 2^(L-1) column
%                   steps, may change by up to fix(2^(L-1)*|MAX_SLOPE|
%                   + 1) rows, the sum taken in double: floor(2^(L-1)*
%                   |MAX_SLOPE|) + 1, or one more where the sum rounds up
%                   to a whole number (MAX_SLOPE = 1 - eps/2 gives 2 at
%                   level 1).  Checked on every call (brindal:badSlope),
%                   used only when the cache is created.
%     FIRST_OFFSET  first row offset, 0 or more.
%     NUM_OFFSETS   number of consecutive offsets, 0 or more.
%     FIRST_COLUMN  column of SAMPLES where strip 0 begins, 0 or more.
%     POSITIONS     real double matrix of knot rows: row k is path k, column i
%                   knot i.  Fewer than two columns means no strip at all.
%     SAMPLES       real double matrix, the image integrated.
%     RESET         clear the cache's stored pieces at the end of this call
%                   when RESET > 0.5 (NaN does not clear).
%     NUM_STRIPS    number of strips the cache has room for, at least
%                   columns(POSITIONS) - 1.
%
%   Outputs:
%     SUMS          1 x N double, N = NUM_OFFSETS * rows(POSITIONS).  SUMS(j+1)
%                   belongs to path floor(j / NUM_OFFSETS) + 1 at offset
%                   FIRST_OFFSET + mod(j, NUM_OFFSETS): the offset runs
%                   fastest.  Zeros when POSITIONS has one column.
%     COUNTER       number of pieces filled and listed since the last
%                   clearing or release.
%
%   The cache.  The first computing call creates a cache sized by
%   NUM_LEVELS, MAX_SLOPE, rows(SAMPLES) and NUM_STRIPS, and it stays in
%   memory from call to call: every piece integrated (at every level of the
%   halving) is stored, and a later path, offset or call that needs the same
%   piece reads it back.  Pieces are keyed by strip, level, position in the
%   strip, start row and row change only, not by SAMPLES or FIRST_COLUMN:
%   before either changes, give the last call RESET = 1, or release the cache.
%   A call with RESET > 0.5 first computes as usual, then clears every piece
%   it and the calls before it stored; the cache itself stays allocated.
%   While a cache exists, every call must bring the NUM_LEVELS, rows(SAMPLES)
%   and NUM_STRIPS it was created with (brindal:cacheMismatch otherwise), and
%   the cache keeps the room of the MAX_SLOPE it was created with.  BRINDAL() releases the cache, as do
%   CLEAR BRINDAL and the end of the session; the next computing call creates
%   a new one.  (In Octave, CLEAR MEX leaves MEX files loaded, and the cache
%   with them; CLEAR BRINDAL, CLEAR ALL and CLEAR FUNCTIONS release it.)
%
%   Threads.  A call whose first strips find every piece stored (a repeated
%   call) shares their outputs out between threads, and the first call into
%   a large fresh cache has a few threads map its memory; the results are
%   the same for any number.  The environment variable BRINDAL_THREADS = n
%   fixes the number (1: the calling thread alone); without it every core
%   may be used.  A call runs to its end: Ctrl-C takes effect once it has
%   returned (its outputs are then dropped, and the pieces it stored stay
%   stored, as after any call).
%
%   Errors.  Every input is checked before anything is computed or
%   allocated; a refused call leaves the cache as it was.  Identifiers:
%     brindal:nargin            not 10 inputs (and not the release call)
%     brindal:nargout           more than 2 outputs
%     brindal:notScalar         a scalar input that is not a real numeric or
%                               logical scalar
%     brindal:notRealMatrix     POSITIONS or SAMPLES not a real, full, 2-D
%                               double matrix
%     brindal:notInteger        a level that is not finite; a count, offset
%                               or column that is not finite or not within
%                               0 to 2^64 - 1 as a double (a scalar of
%                               any class is read as a double, so
%                               intmax('uint64') reads as 2^64)
%     brindal:badLevels         NUM_LEVELS not in 1..31, START_LEVEL not in
%                               1..NUM_LEVELS
%     brindal:badSlope          MAX_SLOPE not finite, or so large that
%                               2^(NUM_LEVELS-1)*|MAX_SLOPE| + 1 >= 2^30
%     brindal:outputTooLarge    N of 2^31 or more
%     brindal:cacheMismatch     the cache was made for another NUM_LEVELS,
%                               rows(SAMPLES) or NUM_STRIPS
%     brindal:tooFewStrips      columns(POSITIONS) - 1 > NUM_STRIPS
%     brindal:columnOutOfRange  the strips need columns SAMPLES lacks
%     brindal:cacheTooLarge     the cache's size does not fit in 64 bits
%     brindal:rowOutOfRange     a knot row (after the offset) outside SAMPLES
%     brindal:rowStepTooLarge   a strip's row change larger than the cache
%                               has room for at START_LEVEL
%     brindal:outOfMemory       the cache could not be allocated (the host
%                               may report this with its own out-of-memory
%                               error); no cache is left behind
%
%   Example:
%     samples = 10 * (0:5)' + (0:4);     % element (r, c) is 10 r + c
%     positions = [0 1 2; 2.5 2 1];      % two paths of three knots
%     [sums, counter] = brindal(2, 2, 1, 0, 2, 0, positions, samples, 0, 2)
%     % sums = [38 78 73 113], counter = 24
%     brindal(2, 2, 1, 0, 2, 0, positions, samples, 1, 2);   % same, then clear
%     brindal();                                             % release
%
%   See also TORVAN.
%
%   Version @PROJECT_VERSION@

  % Reached only when the compiled module is missing beside this file.
  error('brindal:notBuilt', ...
        'the compiled module brindal.%s is missing: build it and put it beside brindal.m', mexext());
end
