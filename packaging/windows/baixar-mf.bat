@echo off
rem Baixa a MF da impressora fiscal na COM1 para saida.mf e termina com o status do TAVRIN
rem (0: download completo), o mesmo que ele deixa em TAVRIN.RET: quem chama este arquivo
rem pode testar %ERRORLEVEL% depois dele.
rem Outra porta: set TAVRIN_COM1=COM10 antes de chamar este arquivo.
setlocal
rem O tavrin.exe da pasta deste arquivo; senao, o do PATH.
set "TAVRIN=%~dp0tavrin.exe"
if not exist "%TAVRIN%" set TAVRIN=
if not defined TAVRIN for %%P in (tavrin.exe) do set "TAVRIN=%%~$PATH:P"
if not defined TAVRIN (
  echo tavrin.exe nao foi encontrado. Ponha-o na pasta deste arquivo ou numa pasta do PATH.
  exit /b 9009
)
"%TAVRIN%" COM1 saida.mf 3
set RET=%ERRORLEVEL%
if "%RET%"=="0" (
  echo Download completo: saida.mf
) else (
  echo O download terminou com o status %RET%. Veja doc\tavrin.txt, EXIT STATUS.
)
exit /b %RET%
