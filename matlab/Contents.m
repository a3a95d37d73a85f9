% torvan: line segment detection and line-integral sweeps for MATLAB and Octave.
%
% Functions
%   torvan        - Detect straight line segments in a grey-level image.
%   brindal       - Sums of line integrals along polygonal paths swept over row offsets.
%
% Building the modules without CMake (tools/ of the source tree)
%   build_mex     - Build the torvan and brindal MEX modules without CMake.
%
% Octave examples (examples/ of the source tree)
%   torvan_folder - Detect the line segments of every image in a folder, in parallel.
%
% Getting started, from the top folder of the source tree:
%   addpath(fullfile(pwd, 'matlab'), fullfile(pwd, 'tools'))
%   build_mex                              % compiles both into build/mex
%   addpath(fullfile(pwd, 'build', 'mex'))
%   s = torvan(double(imread('photo.png'))', 0.8, 0.6);   % x along the width
% More in docs/getting-started.md.  torvan-detect --version and the Octave
% package show the version; CHANGELOG.md lists the changes of each one.
