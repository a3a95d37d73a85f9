% Replays the recorded call sequences of tests/data/sweep through the
% module: every sum bit for bit (as %.17g text) and the fill count after
% every call.  The inputs are read from the .calls copies, which hold each
% double as its bit pattern: jsondecode rounds some 17-digit values to a
% neighbouring double.

%!function d = data_dir()
%!  d = fullfile(fileparts(which('run_octave_tests')), '..', 'data', 'sweep');
%!endfunction

%!function steps = read_calls(file)
%!  % Cell array of steps: [] for the release call, else the ten inputs.
%!  steps = {};
%!  fid = fopen(file, 'r');
%!  assert(fid >= 0, ['cannot open ' file]);
%!  line = fgetl(fid);
%!  while ischar(line)
%!    words = strsplit(strtrim(line), ' ');
%!    switch words{1}
%!      case 'release'
%!        steps{end + 1} = [];
%!      case 'call'
%!        v = hex2num(words(2:9));     % start_level ... first_column, reset, num_strips
%!        steps{end + 1} = {v(1), v(2), v(3), v(4), v(5), v(6), [], [], v(7), v(8)};
%!      case {'positions', 'samples'}
%!        m = zeros(str2double(words{2}), str2double(words{3}));
%!        if numel(words) > 3
%!          m(:) = hex2num(words(4:end));
%!        end
%!        steps{end}{7 + strcmp(words{1}, 'samples')} = m;
%!    end
%!    line = fgetl(fid);
%!  end
%!  fclose(fid);
%!endfunction

%!test
%! files = dir(fullfile(data_dir(), 'sweep*.calls'));
%! assert(numel(files), 10);
%! mismatches = {};
%! for f = files'
%!   steps = read_calls(fullfile(data_dir(), f.name));
%!   expected = strsplit(strtrim(fileread(fullfile(data_dir(), strrep(f.name, '.calls', '.expected')))), "\n");
%!   brindal();                          % every sequence starts without a cache
%!   done = 0;
%!   for i = 1:numel(steps)
%!     if isempty(steps{i})
%!       brindal();
%!       continue;
%!     end
%!     [sums, counter] = brindal(steps{i}{:});
%!     got = strtrim([sprintf('%.17g ', sums) sprintf('counter=%d', counter)]);
%!     done += 1;
%!     if done > numel(expected) || !strcmp(got, strtrim(expected{done}))
%!       mismatches{end + 1} = sprintf('%s call %d: %s', f.name, i, got);
%!     end
%!   end
%!   if done != numel(expected)
%!     mismatches{end + 1} = sprintf('%s: %d calls for %d expected lines', f.name, done, numel(expected));
%!   end
%! end
%! brindal();
%! assert(isempty(mismatches), strjoin(mismatches, "\n"));

%!test
%! % The .calls copies hold the sequences of the JSON files (jsondecode's
%! % values agree to within a few ulps; sizes and scalars exactly).
%! for f = dir(fullfile(data_dir(), 'sweep*.json'))'
%!   calls = read_calls(fullfile(data_dir(), strrep(f.name, '.json', '.calls')));
%!   json = jsondecode(fileread(fullfile(data_dir(), f.name)));
%!   if isstruct(json)
%!     json = num2cell(json);
%!   end
%!   assert(numel(calls) == numel(json), f.name);
%!   names = {'start_level', 'num_levels', 'max_slope', 'first_offset', 'num_offsets', ...
%!            'first_column', 'positions', 'samples', 'reset', 'num_strips'};
%!   for i = 1:numel(json)
%!     assert(isempty(calls{i}) == isfield(json{i}, 'release'), f.name);
%!     if isempty(calls{i})
%!       continue;
%!     end
%!     for k = 1:10
%!       a = calls{i}{k};  b = json{i}.(names{k});
%!       if isempty(b)
%!         b = zeros(0, 0);
%!       end
%!       what = sprintf('%s call %d %s', f.name, i, names{k});
%!       assert(isequal(size(a), size(b)), what);
%!       if k == 7 || k == 8
%!         assert(all(abs(a(:) - b(:)) <= 4 * eps * max(abs(b(:)), 1)), what);
%!       else
%!         assert(a == b, what);
%!       end
%!     end
%!   end
%! end
