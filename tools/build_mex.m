function outdir = build_mex(varargin)
%BUILD_MEX Build the torvan and brindal MEX modules without CMake.
%   BUILD_MEX builds both modules from the sources of this checkout into
%   <checkout>/build/mex, with their help files beside them.  Run it inside
%   GNU Octave (it calls mkoctfile --mex) or MATLAB (it calls mex, which
%   needs a C++17 compiler set up with mex -setup C++).
%
%   BUILD_MEX('brindal') or BUILD_MEX('torvan') builds only the one named.
%   BUILD_MEX(..., 'outdir', DIR) puts the modules and help files in DIR.
%   OUTDIR = BUILD_MEX(...) returns the folder.
%
%   Afterwards:  addpath(OUTDIR)
%
%   Both modules are compiled with floating-point contraction off
%   (-ffp-contract=off), without which torvan's results are not
%   bit-identical to the library's.

  root = fileparts(fileparts(mfilename('fullpath')));
  outdir = fullfile(root, 'build', 'mex');
  names = {};
  i = 1;
  while i <= numel(varargin)
    arg = varargin{i};
    if ~ischar(arg)
      error('build_mex:badArgument', 'arguments must be module names or ''outdir'', DIR');
    end
    if strcmpi(arg, 'outdir')
      if i == numel(varargin)
        error('build_mex:badArgument', '''outdir'' needs a folder after it');
      end
      outdir = varargin{i + 1};
      i = i + 2;
    else
      names{end + 1} = arg; %#ok<AGROW>
      i = i + 1;
    end
  end

  modules = struct( ...
    'name',     {'brindal', 'torvan'}, ...
    'sources',  {{fullfile('sweep', 'brindal.cpp'), fullfile('sweep', 'brindal_core.cpp')}, ...
                 {fullfile('gateway', 'torvan.cpp'), fullfile('detector', 'lsd.cpp')}}, ...
    'includes', {{'sweep'}, {'detector'}}, ...
    'help',     {fullfile('sweep', 'brindal.m'), fullfile('gateway', 'torvan.m')});
  if isempty(names)
    names = {modules.name};
  end
  unknown = setdiff(names, {modules.name});
  if ~isempty(unknown)
    error('build_mex:unknownModule', 'no module named %s (known: brindal, torvan)', unknown{1});
  end

  if ~exist(outdir, 'dir')
    mkdir(outdir);
  end
  generated = fullfile(outdir, 'generated');
  write_version_header(root, generated);

  in_octave = exist('OCTAVE_VERSION', 'builtin') ~= 0;
  for m = modules
    if ~any(strcmp(names, m.name))
      continue;
    end
    sources = cellfun(@(s) fullfile(root, s), m.sources, 'UniformOutput', false);
    missing = sources(cellfun(@(s) ~exist(s, 'file'), sources));
    if ~isempty(missing)
      warning('build_mex:missingSource', '%s skipped: %s is missing', m.name, missing{1});
      continue;
    end
    includes = [cellfun(@(d) ['-I' fullfile(root, d)], m.includes, 'UniformOutput', false), ...
                {['-I' generated]}];
    if in_octave
      build_octave(m.name, sources, [includes, exports_map(root)], outdir);
    else
      build_matlab(m.name, sources, includes, outdir);
    end
    copy_help(fullfile(root, m.help), fullfile(outdir, [m.name '.m']), project_version(root));
    fprintf('built %s\n', fullfile(outdir, [m.name '.' mexext()]));
  end
  fprintf('add the modules to the path with: addpath(''%s'')\n', outdir);
end

function build_octave(name, sources, includes, outdir)
  % mkoctfile takes extra compiler flags from CXXFLAGS; keep Octave's own
  % (optimisation) and add ours, then put the variable back.
  old = getenv('CXXFLAGS');
  base = old;
  if isempty(base)
    base = mkoctfile('-p', 'CXXFLAGS');
  end
  setenv('CXXFLAGS', [strtrim(base) ' -std=c++17 -ffp-contract=off -fvisibility=hidden']);
  try
    [output, status] = mkoctfile('--mex', '-o', fullfile(outdir, [name '.mex']), includes{:}, sources{:});
  catch err
    setenv('CXXFLAGS', old);
    rethrow(err);
  end
  setenv('CXXFLAGS', old);
  if status ~= 0
    error('build_mex:compileFailed', 'mkoctfile failed for %s:\n%s', name, output);
  end
end

function flags = exports_map(root)
  % Hidden visibility leaves the standard library's templates a module
  % instantiates exported; an ELF linker's map keeps mexFunction alone
  % (MATLAB's mex passes a map of its own).
  flags = {};
  map = fullfile(root, 'cmake', 'mex_exports.map');
  if isunix() && ~ismac() && exist(map, 'file')
    flags = {['-Wl,--version-script=' map]};
  end
end

function build_matlab(name, sources, includes, outdir)
  flags = 'CXXFLAGS=$CXXFLAGS -std=c++17 -ffp-contract=off -fvisibility=hidden';
  if ispc
    compiler = mex.getCompilerConfigurations('C++', 'Selected');
    if ~isempty(compiler) && ~isempty(strfind(compiler(1).ShortName, 'MSVC'))
      flags = 'COMPFLAGS=$COMPFLAGS /std:c++17 /fp:precise';
    end
  end
  % -R2017b: the separate-complex API, in which mxGetPr reads real doubles
  mex('-R2017b', '-outdir', outdir, '-output', name, flags, includes{:}, sources{:});
end

function v = project_version(root)
  % The version lives in the top-level CMakeLists.txt alone.
  text = fileread(fullfile(root, 'CMakeLists.txt'));
  v = regexp(text, 'project\s*\(\s*\w+\s+VERSION\s+([0-9.]+)', 'tokens', 'once');
  if isempty(v)
    v = 'unknown';
  else
    v = v{1};
  end
end

function copy_help(from, to, version)
  % The help file with the version filled in, as the CMake build does.
  text = strrep(fileread(from), '@PROJECT_VERSION@', version);
  fid = fopen(to, 'w');
  if fid < 0
    error('build_mex:cannotWrite', 'cannot write %s', to);
  end
  fwrite(fid, text);
  fclose(fid);
end

function write_version_header(root, folder)
  % The CMake build generates this header from the project's version; do
  % the same here.
  version = {project_version(root)};
  if ~exist(folder, 'dir')
    mkdir(folder);
  end
  fid = fopen(fullfile(folder, 'lsd_version.h'), 'w');
  if fid < 0
    error('build_mex:cannotWrite', 'cannot write %s', fullfile(folder, 'lsd_version.h'));
  end
  fprintf(fid, '#ifndef LSD_VERSION_H\n#define LSD_VERSION_H\n#define LSD_VERSION_STRING "%s"\n#endif\n', version{1});
  fclose(fid);
end
