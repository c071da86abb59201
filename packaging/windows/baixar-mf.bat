@echo off
rem Baixa a MF da impressora fiscal na COM1 para saida.mf e le o status que o TAVRIN
rem deixou em TAVRIN.RET (0: download completo).
rem Outra porta: set TAVRIN_COM1=COM10 antes de chamar o tavrin.
tavrin COM1 saida.mf 3
set RET=
set /p RET=<TAVRIN.RET
if "%RET%"=="0" (
  echo Download completo: saida.mf
) else (
  echo O download terminou com o status %RET%.
)
