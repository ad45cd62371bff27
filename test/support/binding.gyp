# Test-only builds, made by `npm test` (pretest) after `npm install` has
# built the module and the stand-in into build/Release; none of this is part
# of the package.
{
  'targets': [
    {
      # Exposes the stand-in's call log and fault injection to JavaScript. It
      # links the stand-in that the module loads, so both share one state.
      'target_name': 'standin_control',
      'sources': ['standin_control.cc'],
      'include_dirs': ["<!(node -e \"require('nan')\")", '../../platform/include'],
      'cflags': ['-fshort-wchar'],
      'libraries': [
        '<(module_root_dir)/../../build/Release/windows_standin.so',
        "-Wl,-rpath,'$$ORIGIN/../../../../build/Release'",
      ],
    },
    {
      # Preloaded into test processes to fail one allocation.
      'target_name': 'failing_alloc',
      'type': 'shared_library',
      'sources': ['failing_alloc.c'],
      'cflags': ['-fvisibility=default'],
    },
  ],
}
