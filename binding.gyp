{
  'targets': [
    {
      'target_name': 'morvex',
      'sources': ['morvex.cc'],
      'include_dirs': ["<!(node -e \"require('nan')\")"],
      'conditions': [
        ['OS=="win"', {
          'libraries': ['shell32.lib', 'ole32.lib', 'gdiplus.lib', 'gdi32.lib'],
          # The completion step and the encoder lookup need C++ exceptions;
          # /EHsc leaves structured (operating-system) exceptions uncaught.
          'defines!': ['_HAS_EXCEPTIONS=0'],
          'defines': ['_HAS_EXCEPTIONS=1'],
          'msvs_settings': {
            'VCCLCompilerTool': {'ExceptionHandling': 1},
          },
          # The static runtime, so that no runtime DLL is needed beside it.
          'configurations': {
            'Release': {'msvs_settings': {'VCCLCompilerTool': {'RuntimeLibrary': 0}}},
            'Debug': {'msvs_settings': {'VCCLCompilerTool': {'RuntimeLibrary': 1}}},
          },
        }, {
          # Everywhere else the module builds against the project's stand-in
          # for the Windows platform, with 16-bit wchar_t as on Windows.
          'dependencies': ['windows_standin'],
          'include_dirs': ['platform/include'],
          'cflags': ['-fshort-wchar'],
          'cflags_cc!': ['-fno-exceptions'],
          'cflags_cc': ['-fexceptions'],
          'ldflags': ['-Wl,--version-script=<(module_root_dir)/platform/morvex.exports'],
        }],
      ],
    },
  ],
  'conditions': [
    ['OS!="win"', {
      'targets': [
        {
          'target_name': 'windows_standin',
          'type': 'shared_library',
          'sources': [
            'platform/src/com.cc',
            'platform/src/file_writer.cc',
            'platform/src/gdi.cc',
            'platform/src/gdiplus.cc',
            'platform/src/jpeg.cc',
            'platform/src/png.cc',
            'platform/src/scaling.cc',
            'platform/src/shell.cc',
            'platform/src/trace.cc',
          ],
          'include_dirs': ['platform/include'],
          'cflags': ['-fshort-wchar', '-fvisibility=default'],
          'cflags_cc!': ['-fno-exceptions', '-fno-rtti'],
          'cflags_cc': ['-fexceptions'],
          'libraries': ['-lpng', '-ljpeg'],
          'direct_dependent_settings': {
            'ldflags': ["-Wl,-rpath,'$$ORIGIN'"],
          },
        },
      ],
    }],
  ],
}
